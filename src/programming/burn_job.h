#pragma once
// What one burn writes, where, from which file and for whom: taken once when the burn is asked
// for, judged by the burn rule (burn_policy.h) and carried out by the sender (transfers.h), the
// same for the user at the window, a debugger's program write and vuv-burn. Plain data.

#include <cstdint>
#include <string>

#include "image/download_buffer.h"

namespace programming {

// The name of the burn mode of a size in words (image/otp_modes.h; "?" for a size no burn has)
// and the position a burn offset names in it.
const char* mode_name(uint16_t otp_size);
inline int position_of(uint16_t otp_size, uint16_t burn_offset) { return otp_size ? burn_offset / otp_size : 0; }

// Who asked for a burn (user: the person at the window); the burn's log lines name it.
enum class Requester { user, debugger, batch };
// "按钮", "调试器", "批量" in the language chosen now.
const char* requester_name(Requester requester);

// The file a burn's words came from, as it was when they were loaded: a file rewritten since
// then is another program.
struct FileStamp {
  std::string path;
  uintmax_t size = 0;
  int64_t modified = 0;  // seconds since 1970, UTC; 0 when unknown
};
// The stamp of path now; size and time stay 0 for a file that cannot be read.
FileStamp stamp_file(const std::string& path);

// What one burn writes and for whom, taken once when it starts: a load that runs meanwhile
// changes none of it.
struct BurnJob {
  FileStamp file;
  image::DownloadBuffer buffer;  // words, information block, checksum
  uint16_t otp_size = 0;         // words to burn (the mode)
  uint16_t burn_offset = 0;      // where they go
  uint16_t cksum = 0;            // as the download buffer carries it
  Requester requester = Requester::user;

  int position() const { return position_of(otp_size, burn_offset); }
  bool answers_debugger() const { return requester == Requester::debugger; }
};

// The line a burn starts with: file, size, time, mode, position, checksum and requester; a
// debugger's 8K burn adds that the upper half comes from the file unchecked. In the language
// chosen now, without a line end.
std::string burn_start_line(const BurnJob& job);

}  // namespace programming
