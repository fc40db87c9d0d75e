#pragma once
// What VUV knows of one emulator and the chip in it: positions burned and verified, refused as used,
// or burned with a failed verification, each with the time of day it was seen. An OTP position
// stays written whatever happens to the link, so the records outlive a switch to another
// emulator and a reconnect of this one for the whole run; what the emulator's program memory
// holds is known only until it disconnects; whether it is in its bootloader, through reconnects.
// Touched on one thread (the window's).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "image/download_buffer.h"

namespace session {

enum class ChipSeen { Burned, Used, VerifyFailed };
// A place on the chip: its mode (the words one burn writes) and the position in that mode.
using ChipPlace = std::pair<uint16_t, int>;

class ChipMemory {
public:
  struct Record {
    ChipSeen seen = ChipSeen::Used;
    std::string at;      // the time of day it was seen, "HH:MM:SS"
    int connection = 0;  // the connection it was seen on
    unsigned order = 0;  // records made earlier have smaller numbers
  };

  // The emulator has connected or left: its program memory is unknown from now on, the chip's
  // records stay.
  void connection_changed();
  // The emulator says another chip is in its socket: nothing seen of the old one holds for it.
  void chip_replaced();
  const std::map<ChipPlace, Record>& records() const { return records_; }
  const Record* seen(ChipPlace place) const;
  // Whether the record was made on an earlier connection than the one now.
  bool from_earlier_connection(const Record& record) const { return record.connection != connection_; }

  // A burn of `words` into `place`, starting at word `burn_offset`, is on its way.
  void burn_started(ChipPlace place, uint16_t burn_offset, const image::DownloadBuffer& words);
  // The running burn's place, until the next one starts.
  const std::optional<ChipPlace>& burn_place() const { return burn_place_; }
  // Whether words are the very words of the last burn, whose verification failed at place: the
  // chip takes the same words again.
  bool retry_of_failed(ChipPlace place, const image::DownloadBuffer& words) const;

  // The emulator's answers. Each returns the mode whose records changed, 0 when none did.
  uint16_t burn_verified();
  uint16_t verify_failed();
  // At the initialise command: every position of the chip's mode is used.
  uint16_t every_position_used(uint16_t mode);
  // At a burn command: the chip refused the place it was sent to as used in its own `mode`,
  // which may differ from the mode of the burn (a file without configuration words is an 8K
  // burn, whatever mode the chip was burned in).
  uint16_t burn_refused_as_used(uint16_t mode);
  // The blank check found place programmed.
  void found_programmed(ChipPlace place) { mark(place, ChipSeen::Used); }

  // The download verified on this connection, the program the emulator holds; none from the
  // moment a burn or the bootloader overwrites it.
  const std::optional<image::DownloadBuffer>& verified() const { return verified_; }
  void set_verified(const image::DownloadBuffer& words) { verified_ = words; }
  void forget_verified() { verified_.reset(); }

  // Whether the emulator is in its bootloader as far as VUV knows: put there and not seen leave
  // it (entered), and whether an update has begun to rewrite its flash since (updating; only a
  // new entry lets an update start). It stays there through a reconnect.
  enum class Bootloader { none, entered, updating };
  Bootloader bootloader() const { return bootloader_; }
  void set_bootloader(Bootloader state) { bootloader_ = state; }

  // The question's and the log's line for a mode: what is known, of which emulator, since when.
  std::string text(uint16_t mode, const std::string& emulator) const;
  // The refusal's words for a record: its seen text, and when it was seen on an earlier connection.
  static const char* seen_text(ChipSeen seen);

private:
  void mark(ChipPlace place, ChipSeen seen);

  std::map<ChipPlace, Record> records_;
  unsigned records_made_ = 0;
  int connection_ = 0;
  std::optional<ChipPlace> burn_place_;
  uint16_t burn_offset_ = 0;
  image::DownloadBuffer burn_words_{};
  std::optional<image::DownloadBuffer> verified_;
  Bootloader bootloader_ = Bootloader::none;
};

// A status report's code, with the step the sender waited on as it came, taken into the memory
// of the emulator that answered; returns the mode whose records changed, 0 when none did.
uint16_t note_answer(ChipMemory& memory, uint8_t code, uint8_t step);

// The chip memories of the emulators met during the run, by their names.
class ChipMemories {
public:
  ChipMemory& of(const std::string& emulator) { return by_name_[emulator]; }
  // The memory of an emulator met before; nullptr for one never met.
  const ChipMemory* find(const std::string& emulator) const {
    const auto it = by_name_.find(emulator);
    return it == by_name_.end() ? nullptr : &it->second;
  }

private:
  std::map<std::string, ChipMemory> by_name_;
};

}  // namespace session
