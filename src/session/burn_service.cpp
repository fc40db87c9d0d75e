#include "session/burn_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "debug/protocol.h"
#include "i18n/i18n.h"
#include "image/download_buffer.h"
#include "programming/reasons.h"
#include "session/burn_rules.h"
#include "usb/status_dispatch.h"

namespace session {

using namespace std::chrono_literals;

namespace {
// The lines of a connection that did not become ready.
constexpr const char* HELD = "另一个程序已打开该仿真器，未触动";
constexpr const char* NO_ANSWER_TO_CONNECTION = "仿真器没有应答连接";
constexpr const char* NOT_OPENED = "仿真器打不开";
}  // namespace

BurnStart start_burn(ChipMemory& memory, programming::Transfers& transfers, programming::BurnJob job,
                     programming::TransferEvents events, const std::function<bool()>& ask,
                     const OnMemoryThread& on_memory_thread, const std::optional<WrittenProgram>& written) {
  BurnStart start;
  // The debugger named its program by writing it: burn the file only when it is that program.
  if (written && (written->written.size() < debug::PROGRAM_COMPARE_SIZE || written->file.size() < debug::PROGRAM_COMPARE_SIZE ||
                  !std::equal(written->written.begin(), written->written.begin() + debug::PROGRAM_COMPARE_SIZE, written->file.begin()))) {
    start.differs = true;
    return start;
  }
  start.verdict = judge_memory(memory, job);
  if (start.verdict.kind != MemoryVerdict::Kind::burn) return start;
  if (ask && !ask()) return start;
  memory.burn_started({job.otp_size, job.position()}, job.burn_offset, job.buffer);
  events.completed = [&memory, on_memory_thread, completed = std::move(events.completed)] {
    on_memory_thread([&memory] { memory.burn_verified(); });
    if (completed) completed();
  };
  start.started = transfers.start_download(std::move(job), std::move(events));
  return start;
}

BurnOutcome burn(EmulatorSession& session, BurnRequest request) {
  BurnOutcome result;
  if (request.stop && request.stop()) {
    // Refusals come first: a stop before the start sends nothing either way.
    if (const MemoryVerdict known = judge_memory(session.memory(), request.job); known.kind == MemoryVerdict::Kind::refused) {
      result.refusal = known.refusal;
      return result;
    }
    result.transfer = programming::TransferOutcome{};
    result.transfer->kind = programming::TransferOutcome::Kind::stopped;
    return result;
  }

  session.set_file_position(uint8_t(request.job.buffer.word(image::PROGRAM_WORDS + 8) >> 8));
  session.take_answers();  // what came before this burn answered something else
  std::atomic<bool> completed{false};
  programming::TransferOutcome outcome;
  programming::TransferEvents front;
  front.log = &session.log_pane();
  front.transfer_may_start = [](bool) {};
  front.progress = [&](int percent) {
    if (request.progress) request.progress(percent);
  };
  front.completed = [&] { completed = true; };
  // The sender's end wakes the caller at once; a stop is looked for every 20 ms meanwhile.
  std::mutex end_mutex;
  std::condition_variable end_changed;
  bool ended = false;
  front.ended = [&](const programming::TransferOutcome& o) {
    std::lock_guard lock(end_mutex);
    outcome = o;
    ended = true;
    end_changed.notify_all();
  };
  programming::Transfers& transfers = session.transfers();
  // The caller's thread only waits while the sender runs: the memory is the sender's meanwhile.
  const BurnStart start = start_burn(session.memory(), transfers, std::move(request.job), std::move(front), {},
                                     [](const std::function<void()>& fn) { fn(); });
  if (start.verdict.kind == MemoryVerdict::Kind::refused) {
    result.refusal = start.verdict.refusal;
    return result;
  }
  // Only a debugger's write may find its program kept or its breakpoints changed; whoever else
  // asks burns or is refused.
  if (!start.started) return result;
  {
    std::unique_lock lock(end_mutex);
    while (!end_changed.wait_for(lock, 20ms, [&] { return ended || !transfers.busy(); }))
      if (request.stop && request.stop()) transfers.request_stop();
  }
  transfers.join();

  for (const auto& [code, step] : session.take_answers()) {
    note_answer(session.memory(), code, step);
    const usb::StatusNotice notice = usb::status_row(code).notice;
    if (!result.chip_code && (notice == usb::StatusNotice::Fail || notice == usb::StatusNotice::FailThenReply2))
      result.chip_code = code;
  }
  result.transfer = outcome;
  return result;
}

BurnReport report_of(Connection connection, uint8_t connect_code) {
  using R = BurnReport::Result;
  switch (connection) {
    case Connection::held: return {R::held, programming::REASON_HELD, i18n::tr(HELD)};
    case Connection::not_opened: return {R::failed, "emulator_gone", i18n::tr(NOT_OPENED)};
    case Connection::no_answer: return {R::timeout, "timeout", i18n::tr(NO_ANSWER_TO_CONNECTION)};
    case Connection::gone: return {R::failed, "emulator_gone", ""};
    case Connection::not_ready: {
      const char* code = programming::status_reason_code(connect_code);
      return {R::refused, std::string_view(code) == "chip_refused" ? programming::REASON_NOT_READY : code, ""};
    }
    case Connection::ready: break;
  }
  return {R::burned, "", ""};
}

BurnReport report_of(const BurnOutcome& outcome) {
  using R = BurnReport::Result;
  if (!outcome.refusal.burnable()) return {R::refused, programming::reason_code(outcome.refusal.refusal), outcome.refusal.line};
  if (!outcome.transfer) return {R::failed, programming::REASON_FAULT, ""};
  if (outcome.burned()) return {R::burned, "", ""};
  const programming::TransferOutcome& ended = *outcome.transfer;
  const char* code = programming::reason_code(ended);
  const std::string line = programming::reason_line(ended);
  // A time-out stays one after the first burn command too; its reason says the cut-off.
  if (ended.cut_off() && ended.kind != programming::TransferOutcome::Kind::timed_out) return {R::cut_off, code, line};
  switch (ended.kind) {
    case programming::TransferOutcome::Kind::timed_out: return {R::timeout, code, line};
    case programming::TransferOutcome::Kind::stopped: return {R::stopped, code, line};
    case programming::TransferOutcome::Kind::send_failed: return {R::failed, code, line};
    default: break;
  }
  // The status code that answered the burn is the chip's or the emulator's refusal.
  if (!outcome.chip_code) return {R::failed, code, ""};
  const char* refused = programming::status_reason_code(outcome.chip_code);
  return {std::string_view(refused) == "verify_failed" ? R::verify_failed : R::refused, refused, ""};
}

programming::BurnJob job_of(const image::ProgramImage& program, const std::string& path, programming::Requester requester) {
  programming::BurnJob job;
  const std::array<uint8_t, image::PROGRAM_WORDS> no_breakpoints{};
  job.cksum = image::build_download_buffer(program.buffer(), no_breakpoints, job.buffer);
  job.otp_size = program.otp_size();
  job.burn_offset = program.burn_offset();
  job.file = programming::stamp_file(path);
  job.requester = requester;
  return job;
}

}  // namespace session
