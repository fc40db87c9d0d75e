#include "programming/burn_job.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "i18n/i18n.h"
#include "image/otp_modes.h"
#include "platform/paths.h"

namespace programming {
namespace {
// A translation must keep these conversions in the same order and of the same types, because
// burn_start_line passes its arguments by position.
constexpr const char* BURN_START = "开始烧录: %s (%ju字节, 修改于%s) %s模式 位置%d CKSUM: 0x%04x, 请求者: %s";
// The debugger's program write carries the first 4,096 words only; the comparison before the
// burn cannot have seen the rest.
constexpr const char* UPPER_HALF_UNCHECKED = "调试器的程序写入只有前4096字(8192字节)，8K模式的后4096字按文件烧录，未经核对";
constexpr const char* TIME_UNKNOWN = "未知时间";
// The words a debugger's program write carries (debug::PROGRAM_COMPARE_SIZE bytes).
constexpr uint16_t DEBUGGER_WRITE_WORDS = 4096;

// "2026-12-15 01:06:10 UTC", or the unknown-time text for 0.
std::string utc_text(int64_t since_1970) {
  if (since_1970 == 0) return i18n::tr(TIME_UNKNOWN);
  using namespace std::chrono;
  const sys_seconds at{since_1970 * 1s};
  // floor rounds down even before 1970, so the time of day is never negative: 90061 gives
  // 1970-01-02 01:01:01, and -1 gives 1969-12-31 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
  return text;
}

}  // namespace

const char* requester_name(Requester requester) {
  switch (requester) {
    case Requester::user: return i18n::tr("按钮");
    case Requester::debugger: return i18n::tr("调试器");
    case Requester::batch: return i18n::tr("批量");
  }
  return "?";
}

FileStamp stamp_file(const std::string& path) {
  FileStamp stamp{path};
  std::error_code error;
  const std::filesystem::path file = platform::native_path(path);
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return stamp;
  const auto written = std::filesystem::last_write_time(file, error);
  // Both values are stored only after both queries succeed, so a stamp never holds a size without
  // its time.
  if (error) return stamp;
  stamp.size = size;
  stamp.modified = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::file_clock::to_sys(written).time_since_epoch())
                       .count();
  return stamp;
}

std::string burn_start_line(const BurnJob& job) {
  char text[1024];
  std::snprintf(text, sizeof text, i18n::tr(BURN_START), job.file.path.c_str(), job.file.size,
                utc_text(job.file.modified).c_str(), mode_name(job.otp_size), job.position(), unsigned(job.cksum),
                requester_name(job.requester));
  std::string line = text;
  // Appended after the fixed buffer, so a path long enough to be cut at 1023 bytes cannot push the
  // warning out. Of the named modes only 8K exceeds 4096 words.
  if (job.answers_debugger() && job.otp_size > DEBUGGER_WRITE_WORDS) line += std::string(" ") + i18n::tr(UPPER_HALF_UNCHECKED);
  return line;
}

const char* mode_name(uint16_t otp_size) {
  const image::OtpMode* mode = image::otp_mode_of_size(otp_size);
  return mode ? mode->name : "?";
}

}  // namespace programming
