/*
 * Turns how a transfer ended, or the status code the chip gave, into a fixed reason code for the
 * tools and a line for people. An outcome goes through reason_code and reason_line, a bare status
 * through a small table. Codes stay untranslated; lines are looked up in the chosen language.
 */
#include "programming/reasons.h"

#include <cstdio>
#include <string_view>

#include "i18n/i18n.h"

namespace programming {
namespace {

constexpr const char* EMULATOR_GONE = "仿真器在烧录开始前断开，芯片未写入";
constexpr const char* STOPPED = "烧录开始前已停止，芯片未写入";
constexpr const char* IN_BOOTLOADER = "不烧录: 仿真器%s在固件下载模式(Bootloader)中，不会应答烧录命令";

// The status codes (usb-protocol.md) whose refusal has a name of its own.
struct StatusReason {
  uint8_t code;
  const char* reason;
};
constexpr StatusReason STATUS_REASONS[] = {
    {8, REASON_VERIFY_FAILED}, {43, REASON_VERIFY_FAILED}, {47, REASON_VERIFY_FAILED}, {29, "config_mismatch"},
    {30, "position_used"},    {31, "position_used"},  {32, "position_used"}, {37, "blank_chip"},
};

}  // namespace

const char* reason_code(const TransferOutcome& outcome) {
  // Asked before the kind: a time-out or stop that leaves the chip partly written has to be
  // reported as cut_off, whichever kind ended it.
  if (outcome.cut_off()) return "cut_off";
  switch (outcome.kind) {
    case TransferOutcome::Kind::burned: return "";
    case TransferOutcome::Kind::failed: return "chip_refused";
    case TransferOutcome::Kind::timed_out: return REASON_TIMEOUT;
    case TransferOutcome::Kind::send_failed: return "emulator_gone";
    case TransferOutcome::Kind::stopped: return "stopped";
  }
  return "chip_refused";
}

const char* status_reason_code(uint8_t status_code) {
  for (const StatusReason& s : STATUS_REASONS)
    if (s.code == status_code) return s.reason;
  return "chip_refused";
}

std::string reason_line(const TransferOutcome& outcome) {
  if (outcome.cut_off() || outcome.kind == TransferOutcome::Kind::timed_out) return outcome_line(outcome);
  if (outcome.kind == TransferOutcome::Kind::send_failed) return i18n::tr(EMULATOR_GONE);
  if (outcome.kind == TransferOutcome::Kind::stopped) return i18n::tr(STOPPED);
  return "";
}

Verdict in_bootloader(const std::string& emulator) { return refused(Refusal::in_bootloader, IN_BOOTLOADER, emulator); }

// Works from the end backwards: "Failed, 346ms\r\n" loses its line end, then "ms", then the
// digits, then the comma and space, leaving "Failed".
std::string without_elapsed(std::string line) {
  auto trim = [&](const char* chars) {
    while (!line.empty() && std::string_view(chars).find(line.back()) != std::string_view::npos) line.pop_back();
  };
  trim(" \r\n");
  if (!line.ends_with("ms")) return line;
  std::string rest = line.substr(0, line.size() - 2);
  size_t digits = rest.size();
  while (digits > 0 && rest[digits - 1] >= '0' && rest[digits - 1] <= '9') --digits;
  // A word that merely ends in "ms", such as "items", has no digits before it and stays whole.
  if (digits == rest.size()) return line;
  line = rest.substr(0, digits);
  trim(" ,");
  return line;
}

}  // namespace programming
