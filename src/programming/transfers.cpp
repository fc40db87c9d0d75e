/*
 * Carries a burn or a firmware update to the emulator on one worker thread, so that the caller
 * never waits for USB. Data go out in small pieces with a pause after each; a command then has the
 * emulator write the block, and wait() holds the thread until the handshake's state changes, a
 * failure is noticed, a stop is asked or the time runs out. Atomics such as busy_, stop_,
 * committed_ and answer_ link the worker with its callers. begin() must succeed before a thread is
 * made, and end() comes last on either path.
 */
#include "programming/transfers.h"

#include <algorithm>
#include <cstdio>

#include "i18n/i18n.h"
#include "log/log.h"
#include "image/cksum.h"
#include "platform/trace.h"

namespace programming {
namespace {
constexpr const char* SEND_ERROR = "发送错误!\n";
constexpr const char* USB_SEND_ERROR = "USB发送错误!\n";
constexpr const char* DOWNLOAD_DONE = "下载完毕! %dms\n";
constexpr const char* JUMP_TO_MAIN = "跳转至主程序\n";
constexpr const char* NO_ANSWER = "等待仿真器应答超时: %s\n";
constexpr const char* BURN_DONE = "烧录完成: %s模式 位置%d, 总用时%dms\n";
constexpr const char* SENDING = "发送数据";
constexpr const char* CUT_OFF = "烧录在芯片写入开始后中断，芯片可能已部分写入!\n";

// Rounds down: 4096 of 8192 bytes gives 50. An empty total counts as complete, which also keeps
// the division from a zero divisor.
int percent(size_t sent, size_t total) {
  if (total == 0) return 100;
  return int(float(sent) / float(total) * 100.0f);
}

// The pieces of a download: 100 % belongs to the verified end alone, never to words sent but
// not yet burned.
int download_percent(size_t sent, size_t total) { return std::min(percent(sent, total), 99); }

// The debug trace of a piece: sixteen bytes to a line, each line headed by its address.
void trace_piece(uint16_t address, const uint8_t* bytes, size_t length) {
  if (!platform::trace_enabled()) return;
  for (size_t line = 0; line < length; line += 16) {
    // Room for a full line: 7 characters of newline, address, colon and space, 16 times 3 for the
    // bytes and the terminator make 56 of the 64.
    char text[16 * 3 + 16];
    int at = std::snprintf(text, sizeof text, "\n%04x: ", unsigned(uint16_t(address + line)));
    for (size_t i = line; i < std::min(length, line + 16); ++i)
      at += std::snprintf(text + at, sizeof text - size_t(at), "%02x ", bytes[i]);
    VUV_TRACE("%s", text);
  }
}
}  // namespace

std::string outcome_line(const TransferOutcome& outcome) {
  std::string line;
  // Log texts carry their own line end. Stripping it lets the time-out and the cut-off warning
  // stand on one line with a space between, as happens when the chip falls silent after a burn
  // command.
  auto add = [&](const std::string& text) {
    std::string part = text;
    while (!part.empty() && part.back() == '\n') part.pop_back();
    line += (line.empty() ? "" : " ") + part;
  };
  if (outcome.kind == TransferOutcome::Kind::timed_out) {
    char text[256];
    std::snprintf(text, sizeof text, i18n::tr(NO_ANSWER), i18n::tr(outcome.step.c_str()));
    add(text);
  }
  if (outcome.cut_off()) add(i18n::tr(CUT_OFF));
  return line;
}

Transfers::Transfers(TransferUsb usb, Handshake handshake, Timing timing, platform::WaitClock& clock)
    : usb_(std::move(usb)), handshake_(std::move(handshake)), timing_(timing), clock_(clock) {}

// A std::thread destroyed while joinable ends the program, and the worker uses this object's
// members, so it has to be stopped and joined first.
Transfers::~Transfers() { stop(); }

// Claims the single transfer slot; the exchange lets just one of several callers through. The
// previous thread may still be joinable although its work is over, and assigning over a joinable
// std::thread would terminate. The flags are cleared after the join, so the old worker can no
// longer read or set them.
bool Transfers::begin() {
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) return false;
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  committed_ = false;
  failure_noticed_ = false;
  answer_ = NOT_OWED;
  return true;
}

bool Transfers::start_download(BurnJob job, TransferEvents window) {
  if (!begin()) return false;
  thread_ = std::thread([this, job = std::move(job), window = std::move(window)]() mutable {
    run_download(std::move(job), window);
    end(window);
  });
  return true;
}

bool Transfers::start_firmware(std::vector<uint8_t> firmware, TransferEvents window) {
  if (!begin()) return false;
  thread_ = std::thread([this, firmware = std::move(firmware), window = std::move(window)]() mutable {
    run_firmware(std::move(firmware), window);
    end(window);
  });
  return true;
}

// The first answer held wins: the exchange succeeds only while none is owed, so a later call
// cannot replace it. It stays here until end() hands it over.
void Transfers::hold_answer(int value) {
  int none = NOT_OWED;
  answer_.compare_exchange_strong(none, value);
}

void Transfers::end(const TransferEvents& window) {
  if (handshake_.settle) handshake_.settle();
  // Ended on the window's thread, where the debugger's next write will be taken: once busy_
  // falls there, a new transfer may begin at once, so this thread must not touch busy_ again.
  bool ended = false;
  // The function given to finish refers to a local of this thread, so finish must run it before
  // returning, or drop it. When it was not run, busy_ is released below instead.
  if (window.finish) window.finish([this, &ended]() -> std::optional<int> {
      ended = true;
      busy_ = false;
      // Taking the answer and clearing it in one step means it is delivered at most once.
      const int answer = answer_.exchange(NOT_OWED);
      return answer == NOT_OWED ? std::nullopt : std::optional<int>(answer);
    });
  if (!ended) busy_ = false;
}

void Transfers::request_stop() {
  {
    // The lock closes the gap in pause() between its check of the flag and its sleep; without it
    // the notification could fall in between and the stop would be noticed only when the pause ran
    // out.
    std::lock_guard lock(pause_mutex_);
    stop_ = true;
  }
  pause_changed_.notify_all();
  if (handshake_.wake) handshake_.wake();
}

void Transfers::stop() {
  request_stop();
  join();
}

void Transfers::join() {
  if (thread_.joinable()) thread_.join();
}

bool Transfers::pause() {
  // The pause between pieces, or less when asked to stop.
  const auto end = clock_.now() + timing_.piece_pause;
  std::unique_lock lock(pause_mutex_);
  while (!stopping() && clock_.now() < end) clock_.wait_until(pause_changed_, lock, end);
  return !stopping();
}

// Returns why the wait ended; *state is meaningful only for Changed. The deadline is fixed once,
// so early wake-ups do not lengthen the wait.
Transfers::Outcome Transfers::wait(uint8_t waiting, uint8_t* state) {
  const auto deadline = clock_.now() + timing_.answer_timeout;
  // A refusal ends a wait for the chip; the flash's own answer is awaited whatever else comes.
  const auto refused = [&] { return failure_noticed_ && waiting != usb::FLASH_WAIT; };
  for (;;) {
    if (stopping()) return Outcome::Stopped;
    *state = handshake_.wait_change(waiting, deadline, [&] { return stopping() || refused(); });
    // A changed state is looked at before the stop, the refusal and the deadline, so an answer
    // that arrives together with one of them still counts.
    if (*state != waiting) return Outcome::Changed;
    if (stopping()) return Outcome::Stopped;
    if (refused()) return Outcome::Refused;
    if (clock_.now() >= deadline) return Outcome::TimedOut;
  }
}

void Transfers::notice_failure() {
  // Set before the wake, so that the woken wait finds the flag when it evaluates its condition
  // again.
  failure_noticed_ = true;
  if (handshake_.wake) handshake_.wake();
}

void Transfers::run_download(BurnJob job, const TransferEvents& window) {
  write_thread_ = true;
  const size_t total = size_t(job.otp_size) * 2;
  size_t remaining = total, sent = 0;
  uint16_t address = 0;  // running address of the trace
  const uint8_t* position = job.buffer.bytes.data();
  uint8_t burn_params[4] = {};
  const auto started = clock_.now();
  handshake_.start_ticks();
  worker_log(*window.log, "%s", burn_start_line(job).c_str());

  TransferOutcome outcome;
  // The common end of every unsuccessful burn. The outcome takes over committed_ before cut_off()
  // is asked, since the warning depends on it. A debugger's job has its failure answer held here
  // and delivered later by end().
  auto finish_failed = [&](TransferOutcome::Kind kind, const char* replaced_text = nullptr) {
    if (replaced_text) set_log_text(*window.log, replaced_text);
    outcome.kind = kind;
    outcome.committed = committed_;
    if (outcome.cut_off()) worker_log(*window.log, CUT_OFF);
    window.transfer_may_start(true);
    if (job.answers_debugger()) hold_answer(1);
    if (window.ended) window.ended(outcome);
  };
  // A send that failed: a stopped emulator that took nothing in time is a time-out, told apart
  // from one that is gone.
  auto send_failed = [&] {
    if (usb_.send_timed_out && usb_.send_timed_out()) {
      worker_log(*window.log, NO_ANSWER, i18n::tr(SENDING));
      outcome.step = SENDING;
      return finish_failed(TransferOutcome::Kind::timed_out);
    }
    finish_failed(TransferOutcome::Kind::send_failed, SEND_ERROR);
  };
  // Waits for the step's answer; false when the download must end (the reason is handled).
  auto answered = [&](uint8_t waiting, const char* step) {
    uint8_t state = 0;
    switch (wait(waiting, &state)) {
      case Outcome::Changed:
        // Any new state but OTP_FAILED is taken as success of the step.
        if (state != usb::OTP_FAILED) return true;
        finish_failed(TransferOutcome::Kind::failed);
        return false;
      case Outcome::TimedOut:
        worker_log(*window.log, NO_ANSWER, i18n::tr(step));
        outcome.step = step;
        finish_failed(TransferOutcome::Kind::timed_out);
        return false;
      case Outcome::Refused: finish_failed(TransferOutcome::Kind::failed); return false;
      case Outcome::Stopped: finish_failed(TransferOutcome::Kind::stopped); return false;
    }
    return false;
  };

  // The waiting state is set before the command goes out, here and at each later command. Set
  // afterwards, it could overwrite a quick answer, and the wait would then run into its time-out.
  handshake_.set_op_state(usb::OTP_WAIT_INIT);
  const uint8_t initialise = usb::byte_of(usb::OtpCommand::Init);
  if (usb_.qen_write(&initialise, 1) != 0) return send_failed();
  if (!answered(usb::OTP_WAIT_INIT, "OTP初始化")) return;

  int block_number = 0;
  while (remaining != 0) {
    const size_t block = std::min(remaining, OTP_BLOCK_BYTES);
    remaining -= block;
    // The offset starts again at 0 for each block, while position runs on through the whole
    // buffer. The last piece may be shorter than PIECE_BYTES.
    for (size_t offset = 0; offset < block; offset += PIECE_BYTES) {
      const size_t piece = std::min(PIECE_BYTES, block - offset);
      if (usb_.otp_send(uint16_t(offset), position, int(piece)) != 0)
        return send_failed();
      trace_piece(address, position, piece);
      position += piece;
      address = uint16_t(address + piece);
      sent += piece;
      window.progress(download_percent(sent, total));
      if (!pause()) return finish_failed(TransferOutcome::Kind::stopped);
    }
    const uint16_t a = uint16_t((job.burn_offset + (sent - block)) >> 1);
    const uint16_t l = uint16_t(block >> 1);
    burn_params[0] = uint8_t(a), burn_params[1] = uint8_t(a >> 8);
    burn_params[2] = uint8_t(l), burn_params[3] = uint8_t(l >> 8);
    const uint8_t burn[5] = {usb::byte_of(usb::OtpCommand::Burn), burn_params[0], burn_params[1], burn_params[2],
                             burn_params[3]};
    handshake_.set_op_state(usb::OTP_WAIT_BURN);
    // Set before the send, not after it: a send that reports failure may still have reached the
    // emulator, so from here on the chip counts as possibly written.
    committed_ = true;
    if (usb_.qen_write(burn, 5) != 0) return send_failed();
    if (!answered(usb::OTP_WAIT_BURN, ++block_number == 1 ? "烧录第1块" : "烧录第2块")) return;
  }

  const uint8_t* info = job.buffer.bytes.data() + 2 * image::PROGRAM_WORDS;
  if (usb_.otp_send(0, info, 64) != 0) return send_failed();
  // Reuses the address and length bytes left by the last program block, so burn_params has to
  // outlive the loop.
  const uint8_t burn_info[5] = {usb::byte_of(usb::OtpCommand::BurnInfo), burn_params[0], burn_params[1],
                                burn_params[2], burn_params[3]};
  handshake_.set_op_state(usb::OTP_WAIT_BURN);
  if (usb_.qen_write(burn_info, 5) != 0) return send_failed();
  if (!answered(usb::OTP_WAIT_BURN, "烧录IFEN")) return;

  window.progress(100);
  // Two times are logged: this one from the handshake's ticks, the next from clock_, measured
  // since the job began.
  worker_log(*window.log, DOWNLOAD_DONE, int(handshake_.finish_ticks()));
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started);
  worker_log(*window.log, BURN_DONE, mode_name(job.otp_size), position_of(job.otp_size, job.burn_offset),
             int(whole.count()));
  write_thread_ = false;
  if (window.completed) window.completed();
  window.transfer_may_start(true);
  outcome.committed = true;
  if (window.ended) window.ended(outcome);
}

void Transfers::run_firmware(std::vector<uint8_t> firmware, const TransferEvents& window) {
  write_thread_ = true;
  const size_t length = firmware.size();
  // Rounds up to whole blocks: one byte more than a block gives two blocks. The checksum below is
  // taken before the fill is added and covers the real length alone, whereas each block's own
  // checksum includes the fill.
  const size_t total = (length + FIRMWARE_BLOCK_BYTES - 1) / FIRMWARE_BLOCK_BYTES * FIRMWARE_BLOCK_BYTES;
  const uint16_t firmware_crc = image::cksum(firmware.data(), length, 0xFFFF);
  firmware.resize(std::max(total, length), 0xFF);  // the last block carries the 0xFF fill
  size_t remaining = length, sent = 0;
  uint16_t block_address = 0;
  handshake_.start_ticks();
  handshake_.set_op_state(usb::FLASH_OK);

  // Unlike a burn's end, this builds no outcome and does not call window.ended; the log carries
  // the reason.
  auto end_with = [&](const char* replaced_text) {
    if (replaced_text) set_log_text(*window.log, replaced_text);
    window.transfer_may_start(true);
  };
  auto answered = [&](const char* step) {
    uint8_t state = 0;
    switch (wait(usb::FLASH_WAIT, &state)) {
      case Outcome::Changed: return state != usb::FLASH_FAILED;
      case Outcome::TimedOut: worker_log(*window.log, NO_ANSWER, step); return false;  // step: translated
      default: return false;
    }
  };

  int block_number = 0;
  while (remaining != 0) {
    remaining = remaining > FIRMWARE_BLOCK_BYTES ? remaining - FIRMWARE_BLOCK_BYTES : 0;
    const uint8_t* block = firmware.data() + block_address;
    const uint16_t c = image::cksum(block, FIRMWARE_BLOCK_BYTES, 0xFFFF);
    for (size_t offset = 0; offset < FIRMWARE_BLOCK_BYTES; offset += PIECE_BYTES) {
      if (usb_.otp_send(uint16_t(offset), block + offset, int(PIECE_BYTES)) != 0) return end_with(SEND_ERROR);
      sent += PIECE_BYTES;
      // Not held at 99 as a burn is: the last piece shows 100 before its block has been answered.
      window.progress(percent(sent, total));
      if (!pause()) return end_with(nullptr);
    }
    handshake_.set_op_state(usb::FLASH_WAIT);
    committed_ = true;
    if (usb_.qen_iap(usb::byte_of(usb::IapCode::ProgramFlashBlock), block_address, uint16_t(FIRMWARE_BLOCK_BYTES), c) != 0)
      return end_with(USB_SEND_ERROR);
    block_address = uint16_t(block_address + FIRMWARE_BLOCK_BYTES);
    char step[32];
    // Looked up before the number goes in: "固件第2块" has no entry of its own.
    std::snprintf(step, sizeof step, i18n::tr("固件第%d块"), ++block_number);
    if (!answered(step)) return end_with(nullptr);
  }

  // The closing command carries the unpadded length and the checksum of the whole image; its
  // answer is awaited before the emulator is told to leave the bootloader.
  handshake_.set_op_state(usb::FLASH_WAIT);
  committed_ = true;
  if (usb_.qen_iap(usb::byte_of(usb::IapCode::EndFlashTransfer), 0, uint16_t(length), firmware_crc) != 0)
    return end_with(USB_SEND_ERROR);
  if (!answered(i18n::tr("固件校验"))) return end_with(nullptr);

  window.progress(100);
  worker_log(*window.log, DOWNLOAD_DONE, int(handshake_.finish_ticks()));
  write_thread_ = false;
  if (usb_.qen_iap(usb::byte_of(usb::IapCode::LeaveBootloader), 0, 0, 0) != 0) return end_with(USB_SEND_ERROR);
  worker_log(*window.log, JUMP_TO_MAIN);
  // The new firmware says its version as a connection asks it, and the receiver logs whether it
  // is the one VUV expects. An emulator that starts afresh on the bus takes no command now: its
  // arrival's connection asks instead.
  usb_.qen_iap(usb::byte_of(usb::IapCode::Connected), 0, 0, 0);
  if (window.completed) window.completed();
  end_with(nullptr);
}

}  // namespace programming
