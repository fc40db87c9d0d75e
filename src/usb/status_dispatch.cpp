/*
 * Turns each report from the emulator into the host's reactions, using a table indexed by the
 * report's status code. The index is built at compile time from three sources: the fixed rows, one
 * row per OTP mode for a refused position, and a fallback row that fills the codes left over. The
 * dispatcher sorts a report by its first byte, and a status report then looks up its row and works
 * through the row's columns in a fixed order. Log text goes to the log pane, notices and replies
 * to ReceiverEvents, and the operation state to LinkState. A new status therefore usually means a
 * new row, not new control flow.
 */
#include "usb/status_dispatch.h"

#include <array>
#include <cmath>

#include "image/otp_modes.h"
#include "log/log.h"
#include "platform/beep.h"
#include "usb/commands.h"
#include "usb/report.h"

namespace usb {
namespace {

using L = StatusLine;
using B = StatusBeep;
using N = StatusNotice;
using C = ChipAnswer;

// Codes 24 to 26 are absent on purpose: they take the row of unknown codes. The codes of a
// position already used are the mode table's (image/otp_modes.h); their rows follow it.
constexpr StatusRow STATUS_TABLE[] = {
    {0, L::Text, "芯片初始化成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {1, L::Text, "芯片ID错误! %dms\n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {2, L::Text, "芯片IO错误! %dms\n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {3, L::Text, "芯片OTP错误! %dms\n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {4, L::Text, "芯片Blank检测错误! %dms \n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {5, L::Text, "芯片Blank检测成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {6, L::Text, "芯片编程错误! %dms\n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {7, L::Text, "芯片编程成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {8, L::TextThenAddress, "芯片校验错误! %dms\n", "芯片校验错误! adr=%4x,org=%4x,rd=%4x, %dms\n", B::Error, true,
     N::FailThenReply2, OP_UNCHANGED, C::VerifyFailed},
    {9, L::Text, "芯片校验成功! %dms\n", nullptr, B::Ok, false, N::PassThenReply0, OP_UNCHANGED, C::Verified},
    {10, L::Text, "FLASH擦除错误! %dms\n", nullptr, B::Error, true, N::None, FLASH_FAILED, C::None},
    {11, L::Text, "FLASH编程错误! %dms\n", nullptr, B::Error, true, N::None, FLASH_FAILED, C::None},
    {12, L::Text, "FLASH校验错误! %dms\n", nullptr, B::None, true, N::None, FLASH_FAILED, C::None},
    {13, L::Text, "FLASH编程成功! %dms\n", nullptr, B::None, false, N::None, FLASH_OK, C::None},
    {14, L::Text, "脱机烧录FLASH校验和错误! %dms\n", nullptr, B::Error, true, N::None, FLASH_FAILED, C::None},
    {15, L::Text, "脱机烧录按键下载成功! %dms\n", nullptr, B::None, true, N::Pass, OP_UNCHANGED, C::None},
    {16, L::Text, "脱机烧录按键下载失败! %dms\n", nullptr, B::None, true, N::Fail, OP_UNCHANGED, C::None},
    {17, L::Text, "OTP 模式进入成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {18, L::Text, "寄存器模式进入失败! %dms\n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {19, L::TrimThenFrequency, "OSC 校准成功!  OSC=0x%02x, %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {20, L::TrimThenFrequency, "OSC 校准失败! OSC=0x%02x, %dms\n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {21, L::Text, "QEN7705初始化失败! %dms\n", nullptr, B::Error, true, N::Fail, OP_UNCHANGED, C::None},
    {22, L::Text, "QEN7705初始化成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {23, L::Text, "QEN7705初始化写入成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {27, L::VersionCheck, nullptr, nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {28, L::Text, "QEN7705 ID 错误! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {29, L::Text, "程序配置字信息与烧录芯片配置信息不一致，不能烧录！%dms\n", nullptr, B::None, true, N::Fail, OP_UNCHANGED, C::None},
    {33, L::Text, "芯片目前不支持512字节烧录模式！%dms\n", nullptr, B::None, true, N::Fail, OP_UNCHANGED, C::None},
    {34, L::Text, "芯片初始化错误！%dms\n", nullptr, B::None, true, N::Fail, OP_UNCHANGED, C::None},
    {35, L::Text, "芯片初始化成功！%dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {36, L::Text, "芯片校验和错误！%dms\n", nullptr, B::None, true, N::Fail, OP_UNCHANGED, C::None},
    {37, L::Text, "芯片是空片，OTP_KMODE请选0！%dms\n", nullptr, B::None, true, N::Fail, OP_UNCHANGED, C::None},
    {38, L::Text, "OTP 初始化OK! %dms\n", nullptr, B::None, false, N::None, OTP_OK, C::None},
    {39, L::Text, "OTP 初始化错误! %dms\n", nullptr, B::Error, false, N::Fail, OTP_FAILED, C::None},
    {40, L::Text, "OTP 写入成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {41, L::Text, "OTP 写入错误! %dms\n", nullptr, B::Error, false, N::Fail, OTP_FAILED, C::None},
    {42, L::Text, "芯片校验正确! %dms\n", nullptr, B::None, false, N::None, OTP_OK, C::None},
    {43, L::TextThenAddress, "芯片MAIN 校验错误! %dms\n", "芯片MAIN 校验错误! adr=%4x,org=%4x,rd=%4x, %dms\n", B::None,
     false, N::FailThenReply2, OTP_FAILED, C::VerifyFailed},
    {44, L::Text, "OTP IFEN 写入成功! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {45, L::Text, "OTP IFEN 写入错误! %dms\n", nullptr, B::Error, false, N::Fail, OTP_FAILED, C::None},
    {46, L::Text, "芯片IFEN校验正确 ! %dms\n", nullptr, B::Ok, false, N::PassThenReply0, OTP_OK, C::Verified},
    {47, L::TextThenAddress, "芯片IFEN 校验错误! %dms\n", "芯片IFEN 校验错误! adr=%4x,org=%4x,rd=%4x, %dms\n", B::None,
     false, N::FailThenReply2, OTP_FAILED, C::VerifyFailed},
    // Sent unasked as the operator changes the chip; 48 and 49 stay undefined.
    {50, L::Text, "已插入新芯片! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
    {51, L::Text, "芯片已取出! %dms\n", nullptr, B::None, false, N::None, OP_UNCHANGED, C::None},
};

// Shared by every code without a row of its own, so its code field is not the code that arrived;
// whoever needs that must take it from the report. An unknown code counts as a failure: code 24,
// for example, logs this line, shows the fail notice and ends in failed_result.
constexpr StatusRow STATUS_UNKNOWN = {0xFF, L::Text, "USB信息返回错误! %dms\n", nullptr, B::None, true, N::Fail, OP_UNCHANGED, C::None};

constexpr size_t MODES = std::size(image::OTP_MODES);

// One row per mode that refuses a used position, in the mode table's order: the line is the
// mode's own, a plain one where it compares no position fields.
constexpr std::array<StatusRow, MODES> used_rows() {
  std::array<StatusRow, MODES> rows{};
  for (size_t m = 0; m < MODES; ++m) {
    // A status of 0 here marks a mode without a refusal code. Its row is still built, which keeps
    // USED_ROWS parallel to the mode table, but the index skips it.
    const image::PositionRefusal& used = image::OTP_MODES[m].used;
    const bool plain = used.field_mask == 0;
    // A plain row carries its whole text in format. A PositionUsed row leaves format null, because
    // its text depends on the chip's and the file's fields and is only known when the report
    // arrives; log_line must not print format for it.
    rows[m] = {used.status, plain ? L::Text : L::PositionUsed, plain ? used.same : nullptr, nullptr, B::None, true, N::Fail,
               OP_UNCHANGED, C::Used};
  }
  return rows;
}
constexpr std::array<StatusRow, MODES> USED_ROWS = used_rows();

// Guards the index against silent overwriting: the used rows are written after the fixed ones, so
// a shared code would lose its fixed row. Code 0 is exempt because it means "no refusal" in the
// mode table while it is a real status in STATUS_TABLE. Two modes sharing a code are not caught
// here.
constexpr bool used_codes_have_no_other_row() {
  for (const StatusRow& used : USED_ROWS)
    for (const StatusRow& row : STATUS_TABLE)
      if (used.code != 0 && row.code == used.code) return false;
  return true;
}
static_assert(used_codes_have_no_other_row());

// The pointers refer to the namespace-level tables, whose static storage lets them be constants
// and stay valid for the whole run. Pointing into a local array would not compile.
constexpr std::array<const StatusRow*, 256> index_table() {
  std::array<const StatusRow*, 256> rows{};
  // Filling every slot first means no entry is ever null, so status_row can dereference without a
  // check.
  for (auto& row : rows) row = &STATUS_UNKNOWN;
  for (const StatusRow& row : STATUS_TABLE) rows[row.code] = &row;
  // Without the test for 0, a mode that has no refusal code would replace the row of status 0, the
  // successful chip initialisation.
  for (const StatusRow& row : USED_ROWS)
    if (row.code != 0) rows[row.code] = &row;
  return rows;
}
constexpr std::array<const StatusRow*, 256> STATUS_BY_CODE = index_table();

// Report fields (offsets into the receive buffer).
constexpr size_t AT_CODE = 2, AT_TRIM = 3, AT_COUNT = 4, AT_ADR = 6, AT_ORG = 8, AT_RD = 10, AT_CHIP_POSITION = 11,
                 AT_VERSION_1 = 12, AT_VERSION_2 = 14;

constexpr float OSC_HZ_PER_COUNT = 3200.0f;
constexpr float OSC_NOMINAL_HZ = 20000000.0f;

}  // namespace

// A uint8_t cannot exceed 255 and the index has 256 entries, so no range check is needed.
const StatusRow& status_row(uint8_t code) { return *STATUS_BY_CODE[code]; }

// Finds the mode from the code alone, then lets that mode's refusal choose the text from the two
// fields. A code that no mode refuses with gives nullptr.
const char* position_line(uint8_t code, uint8_t chip_field, uint8_t file_field) {
  const image::OtpMode* mode = image::otp_mode_refused_by(code);
  return mode ? mode->used.line(chip_field, file_field) : nullptr;
}

// Keeps references only, so all three objects must outlive the dispatcher.
ReportDispatcher::ReportDispatcher(LinkState& state, logging::LogPane& log, ReceiverEvents& events)
    : state_(state), log_(log), events_(events) {}

// Byte 0 holds both the report kind, under the mask, and the subkind in its top four bits. Other
// kinds and subkinds are dropped without a log line. The buffer must be full size: a debug reply
// is passed on with RECEIVE_BUFFER_SIZE as its length, whatever arrived.
void ReportDispatcher::dispatch(const uint8_t* report) {
  if ((report[0] & REPORT_KIND_MASK) != REPORT_KIND_EMULATOR) return;
  const uint8_t subkind = report[0] >> 4;
  if (subkind == SUBKIND_STATUS) {
    status(report);
  } else if (subkind == SUBKIND_DEBUG_REPLY) {
    events_.debug_reply(report, RECEIVE_BUFFER_SIZE);
  }
}

void ReportDispatcher::log_line(const StatusRow& row, const uint8_t* report) {
  logging::LogPane& log = log_;
  // Read once, so that both lines of a two-line status show the same time.
  const int elapsed = state_.elapsed_ms();
  switch (row.line) {
    case L::Text: worker_log(log, row.format, elapsed); break;
    case L::TextThenAddress:
      worker_log(log, row.format, elapsed);
      worker_log(log, row.second, unsigned(le16(report + AT_ADR)), unsigned(le16(report + AT_ORG)),
                 unsigned(le16(report + AT_RD)), elapsed);
      break;
    case L::TrimThenFrequency: {
      worker_log(log, row.format, unsigned(report[AT_TRIM]), elapsed);
      // This count is sent high byte first, unlike the little-endian words read with le16. Bytes
      // 0x18 0x6A give 24 * 256 + 106 = 6250.
      const unsigned count = report[AT_COUNT] * 256u + report[AT_COUNT + 1];
      const float frequency = float(count) * OSC_HZ_PER_COUNT;
      // The deviation is a percentage of nominal without its sign. A count of 6250 is exactly 20
      // MHz, delta 0; a count of 6300 is 20.16 MHz, delta 0.8%.
      const float delta = std::fabs(frequency - OSC_NOMINAL_HZ) * 100.0f / OSC_NOMINAL_HZ;
      worker_log(log, "OSC FREQ=%1.4fMHz, delta=%1.4f%%", frequency / 1000000.0, double(delta));
      break;
    }
    case L::VersionCheck:
      // The version arrives as two little-endian words, high half first: 0xADC0 at offset 12 and
      // 0x2006 at offset 14 match.
      if (le16(report + AT_VERSION_1) == (EXPECTED_FIRMWARE_VERSION >> 16) &&
          le16(report + AT_VERSION_2) == (EXPECTED_FIRMWARE_VERSION & 0xFFFF))
        worker_log(log, "固件版本正确!\n");
      else
        worker_log(log, "固件版本错误, 请下载%08x版本!\n", EXPECTED_FIRMWARE_VERSION);
      break;
    case L::PositionUsed:
      // With no line for these fields nothing is logged, yet the row's notice and the failed
      // result still follow in status().
      if (const char* line = position_line(report[AT_CODE], report[AT_CHIP_POSITION], events_.file_position()))
        worker_log(log, line, elapsed);
      break;
  }
}

// The order is the contract with the window and the waiting sender: the fail or pass notice
// first, then the debugger's reply (so it sees the result the window shows), then op_state
// (which releases the sender), and last the failed result (so a sender that ends on it ends
// after all of them). Each event is synchronous, which is what keeps this order on the window.
void ReportDispatcher::status(const uint8_t* report) {
  const StatusRow& row = status_row(report[AT_CODE]);
  // Sent ahead of status_code, so a window handling the code already has the failing word.
  if (row.line == L::TextThenAddress)
    events_.verify_mismatch({le16(report + AT_ADR), le16(report + AT_ORG), le16(report + AT_RD)});
  // Passes the raw code, not row.code, which would read 0xFF for any unknown status.
  events_.status_code(report[AT_CODE]);
  log_line(row, report);
  if (row.beep != B::None) platform::beep(row.beep == B::Ok ? platform::Beep::Ok : platform::Beep::Error);
  if (row.firmware_may_start) events_.firmware_may_start();
  switch (row.notice) {
    case N::None: break;
    case N::Fail: events_.show_fail(); break;
    case N::Pass: events_.show_pass(); break;
    case N::FailThenReply2:
      events_.show_fail();
      events_.reply_request(2);
      break;
    case N::PassThenReply0:
      events_.show_pass();
      events_.reply_request(0);
      break;
  }
  // OP_UNCHANGED is a marker, not a state to store. Intermediate results such as code 7 carry it,
  // so the sender goes on waiting for a later status.
  if (row.op_state != OP_UNCHANGED) state_.set_op_state(row.op_state);
  // Tests the notice, not op_state. The FLASH failures 10, 11, 12 and 14 give no notice, so they
  // reach the sender through FLASH_FAILED alone.
  if (row.notice == N::Fail || row.notice == N::FailThenReply2) events_.failed_result();
}

}  // namespace usb
