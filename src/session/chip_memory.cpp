/*
 * Keeps what was learned of a chip's positions and turns the emulator's answers into that
 * knowledge. A burn is announced first through burn_started, because the calls for its outcome
 * take the place or offset from what was stored there. Changes to the records go through mark,
 * which decides whether news replaces an older record. note_answer picks the call for refusals,
 * failed verifications and new chips; a verified burn is reported by calling burn_verified
 * directly.
 */
#include "session/chip_memory.h"

#include <cstdio>

#include "i18n/i18n.h"
#include "image/image_buffer.h"
#include "image/otp_modes.h"
#include "platform/clock.h"
#include "programming/burn_job.h"
#include "usb/commands.h"
#include "usb/status_dispatch.h"

namespace session {
namespace {
constexpr const char* CHIP_SEEN = "本次连接所见芯片状态: %s";
constexpr const char* CHIP_SEEN_IN_RUN = "本次运行所见芯片状态: %s";
constexpr const char* CHIP_SEEN_NONE = "本次连接所见芯片状态: %s模式 无记录";
constexpr const char* SEEN_SINCE = " (仿真器%s，自%s起)";

std::string time_of_day() {
  const platform::LocalTime now = platform::local_time();
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", now.hour % 100, now.minute % 100, now.second % 100);
  return text;
}

// A format with a single %s can do without b, as printf ignores surplus arguments. The text is cut
// at 1023 bytes.
std::string printf_text(const char* format, const std::string& a, const std::string& b = {}) {
  char line[1024];
  std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
  return line;
}
}  // namespace

const char* ChipMemory::seen_text(ChipSeen seen) {
  switch (seen) {
    case ChipSeen::Burned: return "已烧录";
    case ChipSeen::Used: return "已被占用(仿真器拒绝)";
    case ChipSeen::VerifyFailed: return "烧录校验失败";
  }
  return "";
}

void ChipMemory::connection_changed() {
  // Records carry the connection number they were made under, so raising it makes the existing
  // ones count as earlier. The last burn's place and words stay, so retry_of_failed can still
  // match after a reconnect.
  ++connection_;
  verified_.reset();
}

void ChipMemory::chip_replaced() {
  records_.clear();
  // With no place kept, a late outcome of a burn in the old chip returns 0 and records nothing
  // against the new one.
  burn_place_.reset();
  burn_words_ = {};
}

const ChipMemory::Record* ChipMemory::seen(ChipPlace place) const {
  const auto it = records_.find(place);
  return it == records_.end() ? nullptr : &it->second;
}

void ChipMemory::burn_started(ChipPlace place, uint16_t burn_offset, const image::DownloadBuffer& words) {
  // From the first word on the emulator holds neither the old program nor, yet, this one.
  verified_.reset();
  burn_place_ = place;
  burn_offset_ = burn_offset;
  burn_words_ = words;
}

bool ChipMemory::retry_of_failed(ChipPlace place, const image::DownloadBuffer& words) const {
  const Record* record = seen(place);
  // Only the last burn's words are kept, so a failed record at any other place never counts as a
  // retry.
  return record && record->seen == ChipSeen::VerifyFailed && burn_place_ == place && words.bytes == burn_words_.bytes;
}

void ChipMemory::mark(ChipPlace place, ChipSeen seen) {
  // A verified burn or a failed one says more than a refusal heard for the whole mode.
  // The same news again keeps the time it was first heard.
  auto [it, inserted] = records_.try_emplace(place);
  // Used followed by Burned is replaced, with a new time and order number; Burned followed by Used
  // stays. Burned and VerifyFailed replace each other.
  if (!inserted && (it->second.seen == seen || (seen == ChipSeen::Used && it->second.seen != ChipSeen::Used))) return;
  it->second = {seen, time_of_day(), connection_, ++records_made_};
}

uint16_t ChipMemory::burn_verified() {
  if (!burn_place_) return 0;
  verified_ = burn_words_;
  mark(*burn_place_, ChipSeen::Burned);
  return burn_place_->first;
}

uint16_t ChipMemory::verify_failed() {
  if (!burn_place_) return 0;
  mark(*burn_place_, ChipSeen::VerifyFailed);
  return burn_place_->first;
}

uint16_t ChipMemory::every_position_used(uint16_t mode) {
  // The mode is the divisor below, so zero must leave here.
  if (mode == 0) return 0;
  for (int position = 0; position < int(image::PROGRAM_WORDS / mode); ++position) mark({mode, position}, ChipSeen::Used);
  return mode;
}

uint16_t ChipMemory::burn_refused_as_used(uint16_t mode) {
  if (!burn_place_ || mode == 0) return 0;
  // The chip names its own mode; the position in it is where the refused burn began.
  mark({mode, programming::position_of(mode, burn_offset_)}, ChipSeen::Used);
  return mode;
}

std::string ChipMemory::text(uint16_t mode, const std::string& emulator) const {
  std::string list;
  const Record* first = nullptr;
  bool earlier = false;
  for (const auto& [place, record] : records_) {
    if (place.first != mode) continue;
    list += list.empty() ? std::string(programming::mode_name(mode)) + i18n::tr("模式") : ",";
    list += i18n::tr(" 位置") + std::to_string(place.second) + i18n::tr(seen_text(record.seen));
    // The map runs by position, not by time: if position 0 was recorded fifth and position 1
    // second, the line gives position 1's time.
    if (!first || record.order < first->order) first = &record;
    earlier = earlier || from_earlier_connection(record);
  }
  if (!first) return printf_text(i18n::tr(CHIP_SEEN_NONE), programming::mode_name(mode));
  return printf_text(i18n::tr(earlier ? CHIP_SEEN_IN_RUN : CHIP_SEEN), list) +
         printf_text(i18n::tr(SEEN_SINCE), emulator, first->at);
}

uint16_t note_answer(ChipMemory& memory, uint8_t code, uint8_t step) {
  if (code == usb::CHIP_INSERTED) {
    memory.chip_replaced();
    return 0;
  }
  const usb::ChipAnswer answer = usb::status_row(code).chip;
  // The step decides how far a refusal reaches: the whole mode or one position. At any other step
  // it changes nothing.
  if (const image::OtpMode* mode = image::otp_mode_refused_by(code)) {
    if (step == usb::OTP_WAIT_INIT) return memory.every_position_used(mode->words);
    if (step == usb::OTP_WAIT_BURN) return memory.burn_refused_as_used(mode->words);
  } else if (answer == usb::ChipAnswer::VerifyFailed) {
    return memory.verify_failed();
  }
  return 0;
}

}  // namespace session
