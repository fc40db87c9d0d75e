#include "model/device.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/target_core.h"
#include "model/chip_file.h"
#include "model/run_pace.h"
#include "platform/paths.h"
#include "platform/trace.h"

namespace emu {
namespace {

enum IapCode { IAP_BOOT_BLOCK = 5, IAP_BOOT_CLOSE = 6, IAP_BOOT_LEAVE = 7, IAP_CONNECT = 8, IAP_BOOT_ENTER = 9 };
enum OtpCommand : uint8_t { OTP_INITIALISE = 0x18, OTP_BURN_BLOCK = 0x19, OTP_BURN_INFO = 0x1A, OTP_BLANK_CHECK = 0x1B };
constexpr int INFO_BLOCK_BYTES = 64;
constexpr uint16_t BREAKPOINT_BIT = 0x4000;

// Words of the block buffer, little-endian.
std::vector<uint16_t> words_of(const uint8_t* bytes, int count) {
  std::vector<uint16_t> w(static_cast<size_t>(count));
  // Reads 2 * count bytes, so count must stay within half the buffer. Bytes 34 12 become 0x1234.
  for (int i = 0; i < count; ++i) w[size_t(i)] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return w;
}

// A blank check names a place as its first word and its length in words: a position of one of
// the modes, whole inside the chip.
bool blank_check_place(const uint8_t* bytes, int count, int& first, int& words) {
  if (count < 5) return false;
  first = bytes[1] | bytes[2] << 8;
  words = bytes[3] | bytes[4] << 8;
  const bool a_mode = std::any_of(std::begin(image::OTP_MODES), std::end(image::OTP_MODES),
                                  [&](const image::OtpMode& m) { return m.words == words; });
  return a_mode && first % words == 0 && first + words <= OtpChip::WORDS;
}

// The status a verification fault follows: the write went through, its check did not.
uint8_t write_report_before(uint8_t status) {
  if (status == ST_MAIN_VERIFY_ERROR) return ST_OTP_WRITTEN;
  if (status == ST_IFEN_VERIFY_ERROR) return ST_IFEN_WRITTEN;
  // Zero tells faulted that no report goes ahead of the fault.
  return 0;
}

}  // namespace

Device::Device(Scenario scenario, OtpChip chip, std::shared_ptr<TraceSink> trace)
    : scenario_(std::move(scenario)),
      trace_(std::move(trace)),
      firmware_(scenario_.firmware),
      chip_(std::move(chip)),
      target_(std::make_unique<pic::TargetCore>()) {
  target_.set_timing(watchdog_period_cycles(chip_.config), eeprom_write_cycles(chip_.config), adc_rc_cycles(chip_.config));
  target_.core().set_eeprom(chip_.eeprom);
  chips_ = chip_.present ? 1 : 0;
  run_thread_ = std::thread([this] { run_loop(); });
  outbox_thread_ = std::thread([this] { outbox_loop(); });
  if (scenario_.swap_after_ms > 0) operator_thread_ = std::thread([this] { operator_loop(); });
}

Device::~Device() {
  if (operator_thread_.joinable()) {
    {
      std::lock_guard lock(operator_mutex_);
      operator_stopping_ = true;
    }
    operator_wake_.notify_all();
    operator_thread_.join();
  }
  // The run thread reads the flag before its next slice and ends: taking the lock waits no
  // longer than a slice, and makes sure that a run thread about to wait hears the wake-up.
  stopping_ = true;
  { std::lock_guard lock(state_mutex_); }
  run_wake_.notify_all();
  run_thread_.join();
  {
    std::lock_guard lock(outbox_mutex_);
    outbox_stopping_ = true;
  }
  outbox_wake_.notify_all();
  outbox_thread_.join();
}

std::unique_lock<std::mutex> Device::lock_for_host() const {
  // Counted before asking for the lock, so that the run thread, which holds it between slices,
  // sees the waiting call and gives way.
  hosts_waiting_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(state_mutex_);
  hosts_waiting_.fetch_sub(1, std::memory_order_relaxed);
  // A running target's thread may be waiting for the count to fall; it goes on once this call
  // is done. A stopped target's thread waits for a run, so waking it would only cost time.
  if (target_.running()) run_wake_.notify_all();
  return lock;
}

void Device::set_report_sink(ReportSink* sink) {
  // A report on its way to the old sink arrives before this returns, so the caller may end it.
  std::scoped_lock lock(outbox_mutex_, delivery_mutex_, unplug_delivery_mutex_);
  sink_ = sink;
}

// Milliseconds since start_, cut to 32 bits, so the value wraps after about 49.7 days.
uint32_t Device::now_ms() const {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

void Device::trace(const TraceLine& line) {
  if (trace_) trace_->write_line(line.str());
}

// Call with the state lock held, since the target's cycle count is read here. The order of calls
// is the order of delivery.
void Device::send(const std::vector<Report>& reports) {
  if (reports.empty()) return;
  {
    std::lock_guard lock(outbox_mutex_);
    const auto pace = std::chrono::milliseconds(scenario_.report_time_ms);
    for (const Report& r : reports) {
      // Keeps reports at least one pace apart. At a pace of 5 ms, three reports sent together
      // after a quiet time fall due at 0, 5 and 10 ms.
      const auto due = std::max(std::chrono::steady_clock::now(), last_due_ + pace);
      last_due_ = due;
      outbox_.push_back({due, r, false});
      // The line carries the due time, so it can show a later time than lines written after it.
      const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(due - start_).count();
      TraceLine line(uint32_t(t), "REPORT");
      line.number("kind", r[0]).number("code", r[2]).hex("bytes", r.data(), r.size());
      // Where the target stops, its cycle count: the debugger has no command that reads it.
      const bool target_stops = r[2] == RP_STEPPED || r[2] == RP_HALTED || r[2] == RP_RUN_BREAK;
      if (r[0] == KIND_DEBUG_REPLY && target_stops) line.number("cycles", static_cast<long long>(target_.cycles()));
      trace(line);
    }
  }
  outbox_wake_.notify_all();
}

void Device::send_statuses(const std::vector<Status>& statuses) {
  std::vector<Report> reports;
  for (const Status& s : statuses) reports.push_back(status_report(s, firmware_));
  send(reports);
}

// True means the scenario decides this step: the caller skips the real operation and sends answer
// as it stands. A silent fault leaves it empty, so nothing is sent. ST_MAIN_VERIFY_ERROR gives two
// reports, ST_OTP_WRITTEN and then the error.
bool Device::faulted(Step step, int number, std::vector<Status>& answer) const {
  const FaultAction* fault = scenario_.fault(step, number);
  if (!fault) return false;
  answer.clear();
  if (fault->silent) return true;
  if (const uint8_t before = write_report_before(fault->status)) answer.push_back({before});
  Status s{fault->status};
  // The position refusals carry the chip's position field where the host looks for it.
  if (s.code >= ST_4K_POSITION_USED && s.code <= ST_1K_POSITION_REFUSED) s.rd = chip_.config[2];
  answer.push_back(s);
  return true;
}

bool Device::block_complete(int bytes) const {
  // The limit keeps the scan inside the buffer. A length of 0 counts as complete.
  return std::all_of(arrived_.begin(), arrived_.begin() + std::min(bytes, BLOCK_BUFFER_BYTES), [](bool b) { return b; });
}

// Forgets which bytes arrived but leaves the data, so the next block must be sent in full to count
// as complete.
void Device::take_block() { std::fill(arrived_.begin(), arrived_.end(), false); }

void Device::chip_changed() {
  // The target runs as the chip was burned: its watchdog and clock follow the configuration words.
  target_.set_timing(watchdog_period_cycles(chip_.config), eeprom_write_cycles(chip_.config), adc_rc_cycles(chip_.config));
  if (scenario_.chip_file.empty()) return;
  std::string error;
  const bool saved = save_chip_file(scenario_.chip_file, chip_, &error);
  // Said on stderr (once until a save works again): the next run would start from the old chip.
  if (!saved && !chip_file_failing_) std::fprintf(stderr, "virtual emulator: chip file not saved: %s\n", error.c_str());
  chip_file_failing_ = !saved;
}

int Device::on_open() {
  const auto lock = lock_for_host();
  int result = 0;
  // Being unplugged is tested first, so it hides a refusal or an earlier open.
  if (unplugged_) result = OPEN_NOT_CONNECTED;
  else if (scenario_.refuse_open || open_) result = OPEN_SHARING_VIOLATION;
  else open_ = true;
  trace(TraceLine(now_ms(), "OPEN").number("result", result));
  return result;
}

void Device::on_close() {
  const auto lock = lock_for_host();
  open_ = false;
  // A host that went away mid-exchange leaves nothing behind for the next one: neither the
  // pieces of its block nor its burn nor the answers it did not read.
  take_block();
  programmer_.abort();
  drop_outbox();
  trace(TraceLine(now_ms(), "CLOSE"));
}

void Device::drop_outbox() {
  {
    std::lock_guard lock(outbox_mutex_);
    std::erase_if(outbox_, [](const Outgoing& item) { return !item.unplug; });
    last_due_ = {};
  }
  std::lock_guard delivering(delivery_mutex_);
}

int Device::on_set_led(int led, int mode) {
  const auto lock = lock_for_host();
  // The LED has no state here; the call is checked, traced and answered.
  const int result = usable() ? CALL_OK : CALL_FAILED;
  trace(TraceLine(now_ms(), "SET_LED").number("led", led).number("mode", mode).number("result", result));
  return result;
}

int Device::on_uart_config(int setting) {
  const auto lock = lock_for_host();
  const int result = usable() && !scenario_.fail_uart ? CALL_OK : CALL_FAILED;
  trace(TraceLine(now_ms(), "UART_CONFIG").number("setting", setting).number("result", result));
  return result;
}

int Device::on_otp_send(uint16_t offset, const uint8_t* data, int length) {
  auto lock = lock_for_host();
  const bool ok = usable() && data && length >= 1 && length <= PIECE_MAX;
  const int result = ok ? CALL_OK : CALL_FAILED;
  // A refused call traces no bytes, as data may be null or the length out of range.
  trace(TraceLine(now_ms(), "OTP_SEND").number("offset", offset).number("length", length)
            .hex("bytes", data, ok ? size_t(length) : 0).number("result", result));
  if (!ok) return result;
  // A piece past the block buffer has nowhere to go; the block's command then finds holes.
  if (offset + length <= BLOCK_BUFFER_BYTES) {
    std::copy(data, data + length, block_.begin() + offset);
    std::fill(arrived_.begin() + offset, arrived_.begin() + offset + length, true);
  }
  // Counts accepted pieces, also those past the buffer. Testing for equality makes the unplug
  // happen at one piece only.
  if (++pieces_ == scenario_.unplug_after_pieces) {
    // unplug takes the state lock itself, and the mutex is not recursive, so keeping it here would
    // deadlock. This piece still returns success.
    lock.unlock();
    unplug();
  }
  return result;
}

int Device::on_qen_write(const uint8_t* bytes, int count) {
  const auto lock = lock_for_host();
  int first = 0, words = 0;
  // A blank check of no position is refused as a malformed report: no status could answer it.
  const bool ok = usable() && bytes && count >= 1 && count <= 7 &&
                  (bytes[0] != OTP_BLANK_CHECK || bootloader_.active() || blank_check_place(bytes, count, first, words));
  const int result = ok ? CALL_OK : CALL_FAILED;
  trace(TraceLine(now_ms(), "QEN_WRITE").hex("bytes", bytes, ok ? size_t(count) : 0).number("result", result));
  // The bootloader knows only its own commands.
  if (ok && !bootloader_.active()) otp_command(bytes, count);
  return result;
}

void Device::otp_command(const uint8_t* bytes, int count) {
  std::vector<Status> answer;
  const uint8_t code = bytes[0];
  if (code == OTP_INITIALISE) {
    target_.halt();
    otp_blocks_ = 0;
    if (!faulted(Step::OtpInit, 0, answer)) answer = programmer_.initialise();
    else programmer_.abort();
  } else if (code == OTP_BURN_BLOCK) {
    uint8_t b[5] = {};
    std::copy(bytes, bytes + std::min(count, 5), b);
    const uint16_t a = uint16_t(b[1] | b[2] << 8);
    const uint16_t l = uint16_t(b[3] | b[4] << 8);
    if (faulted(Step::Block, ++otp_blocks_, answer)) {
      programmer_.abort();
    } else {
      const int words = std::min<int>(l, BLOCK_BUFFER_BYTES / 2);
      const auto w = words_of(block_.data(), words);
      answer = programmer_.burn_block(a, l, w.data(), count >= 5 && block_complete(2 * l));
      if (const int address = programmer_.last_block_program_address(); address >= 0) {
        load_target(address, w.data(), words);
        chip_changed();
      }
    }
    take_block();
  } else if (code == OTP_BLANK_CHECK) {
    if (!faulted(Step::BlankCheck, 0, answer)) answer = blank_check(bytes);
  } else if (code == OTP_BURN_INFO) {
    if (faulted(Step::Info, 0, answer)) {
      programmer_.abort();
    } else {
      const auto w = words_of(block_.data(), INFO_BLOCK_BYTES / 2);
      answer = programmer_.burn_info(w.data(), block_complete(INFO_BLOCK_BYTES));
      if (answer.front().code == ST_IFEN_WRITTEN) {
        target_.reset();
        chip_changed();
      }
    }
    take_block();
  } else {
    std::vector<Report> replies;
    const bool was_running = target_.running();
    if (target_.command(bytes, count, replies)) {
      note_target_events();
      send(replies);
      if (target_.running() && !was_running) run_wake_.notify_all();
    }
    return;
  }
  // A burn goes on after 38, 42 and a blank chip's 5; any other answer ends it with this chip.
  const uint8_t last = answer.empty() ? 0 : answer.back().code;
  if (!answer.empty() && last != ST_OTP_INIT_OK && last != ST_CHIP_VERIFIED && last != ST_BLANK_CHECK_PASSED)
    chip_done();
  send_statuses(answer);
}

void Device::chip_done() {
  if (scenario_.swap_after_ms <= 0 || !chip_.present) return;
  {
    std::lock_guard lock(operator_mutex_);
    swap_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(scenario_.swap_after_ms);
  }
  operator_wake_.notify_all();
}

void Device::operator_loop() {
  std::unique_lock lock(operator_mutex_);
  while (!operator_stopping_) {
    if (!swap_due_) {
      operator_wake_.wait(lock, [&] { return operator_stopping_ || swap_due_; });
      continue;
    }
    const auto due = *swap_due_;
    if (operator_wake_.wait_until(lock, due, [&] { return operator_stopping_ || swap_due_ != due; })) continue;
    swap_due_.reset();
    lock.unlock();
    swap_chip();
    lock.lock();
  }
}

std::vector<Status> Device::blank_check(const uint8_t* bytes) {
  int first = 0, words = 0;
  blank_check_place(bytes, 5, first, words);
  if (!chip_.present) return {{ST_CHIP_INIT_ERROR}};
  return {{chip_.blank_at(first, words) ? ST_BLANK_CHECK_PASSED : ST_BLANK_CHECK_FAILED}};
}

bool Device::remove_chip() {
  const auto lock = lock_for_host();
  if (!chip_.present) return false;
  // The target loses its chip and the burn its cells; the next burn starts with 0x18 again.
  target_.halt();
  programmer_.abort();
  take_block();
  const OtpChip removed = chip_;
  chip_ = OtpChip();
  chip_.present = false;
  trace(TraceLine(now_ms(), "CHIP_REMOVED").number("chip", chips_));
  keep_removed(removed);
  chip_changed();
  if (open_) send_statuses({{ST_CHIP_REMOVED}});
  return true;
}

bool Device::insert_chip(std::optional<OtpChip> chip) {
  const auto lock = lock_for_host();
  if (chip_.present) return false;
  ++chips_;
  chip_ = chip ? *chip : scenario_chip(scenario_, chips_);
  chip_.present = true;
  target_.core().set_eeprom(chip_.eeprom);
  trace(TraceLine(now_ms(), "CHIP_INSERTED").number("chip", chips_));
  chip_changed();
  if (open_) send_statuses({{ST_CHIP_INSERTED}});
  return true;
}

void Device::swap_chip() {
  remove_chip();
  insert_chip();
}

int Device::chip_number() const {
  const auto lock = lock_for_host();
  return chips_;
}

void Device::set_name(std::string name) {
  const auto lock = lock_for_host();
  name_ = std::move(name);
}

void Device::keep_removed(const OtpChip& chip) {
  if (scenario_.keep_removed.empty()) return;
  std::error_code failed;
  const std::filesystem::path dir = platform::native_path(scenario_.keep_removed);
  std::filesystem::create_directories(dir, failed);
  // A file of an earlier run under the same name is never written over.
  std::string path;
  do {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", ++kept_);
    path = scenario_.keep_removed + "/" + name_ + "-chip-" + number + ".txt";
  } while (std::filesystem::exists(platform::native_path(path), failed));
  std::string error;
  const bool saved = save_chip_file(path, chip, &error);
  // Said on stderr, once until a save works again, as for the chip file.
  if (!saved && !keep_failing_) std::fprintf(stderr, "virtual emulator: removed chip not kept: %s\n", error.c_str());
  keep_failing_ = !saved;
}

int Device::on_qen_iap(int code, uint16_t word1, uint16_t word2, uint16_t word3) {
  const auto lock = lock_for_host();
  // The scenario's connect failure affects the connect code alone; the other codes still go
  // through.
  const bool ok = usable() && !(code == IAP_CONNECT && scenario_.fail_connect);
  const int result = ok ? CALL_OK : CALL_FAILED;
  trace(TraceLine(now_ms(), "QEN_IAP").number("code", code).number("w1", word1).number("w2", word2)
            .number("w3", word3).number("result", result));
  if (ok) iap_command(code, word1, word2, word3);
  return result;
}

void Device::iap_command(int code, uint16_t word1, uint16_t word2, uint16_t word3) {
  std::vector<Status> answer;
  switch (code) {
    case IAP_CONNECT:
      answer.push_back({ST_FIRMWARE_VERSION});
      if (bootloader_.active()) break;  // the bootloader does not drive the chip
      // faulted clears the vector it is given, so it gets one of its own; passing answer would
      // drop the firmware version added above.
      if (std::vector<Status> fault; faulted(Step::Connect, 0, fault))
        answer.insert(answer.end(), fault.begin(), fault.end());
      else
        answer.push_back({chip_.present ? ST_CHIP_INITIALISED : ST_CHIP_INIT_ERROR});
      break;
    case IAP_BOOT_ENTER:
      target_.halt();
      bootloader_.enter();
      boot_blocks_ = 0;
      // Pieces sent before the switch must not count towards the first flash block.
      take_block();
      break;
    case IAP_BOOT_BLOCK:
      // The application cannot erase the flash it runs from.
      if (!bootloader_.active()) answer.push_back({ST_FLASH_ERASE_ERROR});
      else if (!faulted(Step::BootBlock, ++boot_blocks_, answer))
        answer.push_back(bootloader_.program_block(word1, word2, word3, block_.data(), block_complete(word2)));
      // The block is used up whatever the outcome, also when the bootloader was not active.
      take_block();
      break;
    case IAP_BOOT_CLOSE:
      if (!bootloader_.active()) answer.push_back({ST_FLASH_CHECKSUM_ERROR});
      else if (!faulted(Step::BootClose, 0, answer)) answer.push_back(bootloader_.close(word2, word3));
      break;
    case IAP_BOOT_LEAVE:
      // leave comes first in the condition, so the bootloader ends even if no new version is
      // configured. Later status reports are built with the new version.
      if (bootloader_.leave() && scenario_.updated_firmware) firmware_ = *scenario_.updated_firmware;
      break;
    default: break;
  }
  send_statuses(answer);
}

void Device::unplug() {
  {
    const auto lock = lock_for_host();
    if (unplugged_.exchange(true)) return;
    open_ = false;
    target_.halt();  // the target board loses its power with the cable
    trace(TraceLine(now_ms(), "UNPLUG"));
  }
  {
    std::lock_guard lock(outbox_mutex_);
    outbox_.push_back({std::max(std::chrono::steady_clock::now(), last_due_), Report{}, true});
  }
  outbox_wake_.notify_all();
}

void Device::load_target(int program_address, const uint16_t* sent, int count) {
  // The first block of a burn replaces the breakpoints, also those past its end.
  if (program_address == 0) target_.clear_breakpoints();
  // The target executes what the chip holds at the burn's place (where verification may have
  // found other words than those sent), with the breakpoints the download marked.
  const int chip_address = programmer_.last_block_chip_address();
  // Words that would lie past the end of the chip stay blank.
  std::vector<uint16_t> words(size_t(count), OtpChip::BLANK);
  // The instruction comes from the chip and the mark from the host: with 0x2801 on the chip and
  // 0x6805 sent, the target gets 0x2801 | 0x4000 = 0x6801.
  for (int i = 0; i < count && chip_address + i < OtpChip::WORDS; ++i)
    words[size_t(i)] = uint16_t(chip_.main[size_t(chip_address + i)] | (sent[i] & BREAKPOINT_BIT));
  target_.load(program_address, words.data(), count);
}

void Device::set_pin_world(std::unique_ptr<StimulusWorld> world) {
  auto lock = lock_for_host();
  target_.set_world(std::move(world));
}

void Device::note_target_events() {
  if (target_.take_watchdog_reset())
    trace(TraceLine(now_ms(), "WATCHDOG_RESET").number("cycles", static_cast<long long>(target_.cycles())));
  // What the program sent on its serial port, a line a byte, at the cycle its stop bit ended.
  for (const Core::SentByte& b : target_.core().take_sent())
    trace(TraceLine(now_ms(), "UART_TX").number("byte", b.byte).number("cycles", static_cast<long long>(b.cycle)));
  // The chip keeps what the program wrote to its data EEPROM, in its file too, for the next run.
  if (target_.core().take_eeprom_written()) {
    chip_.eeprom = target_.core().eeprom();
    chip_changed();
  }
}

void Device::run_loop() {
  std::unique_lock lock(state_mutex_);
  RunPace pace(scenario_.clock_hz);
  // Each turn is one slice under the lock. Between any two, the stop flag is read and a waiting
  // host's call is let in, so that neither the device's end nor a call waits on the target.
  while (!stopping_) {
    if (!target_.running()) {
      run_wake_.wait(lock, [&] { return stopping_ || target_.running(); });
      pace.restart(RunPace::Clock::now());
      continue;
    }
    if (hosts_waiting_.load(std::memory_order_relaxed) > 0) {
      // The wait lets the waiting calls in before the next slice.
      run_wake_.wait(lock, [&] { return stopping_ || hosts_waiting_.load(std::memory_order_relaxed) == 0; });
      continue;
    }
    std::vector<Report> replies;
    const auto started = RunPace::Clock::now();
    const uint64_t cycles = target_.run_slice(pace.slice_steps(), replies);
    note_target_events();
    send(replies);
    if (!target_.running()) continue;
    // A paced run waits for real time without the lock, so host calls come in meanwhile.
    if (const auto due = pace.after_slice(cycles, started, RunPace::Clock::now()))
      run_wake_.wait_until(lock, *due, [&] { return stopping_ || !target_.running(); });
  }
}

void Device::outbox_loop() {
  std::unique_lock lock(outbox_mutex_);
  while (true) {
    outbox_wake_.wait(lock, [&] { return outbox_stopping_ || !outbox_.empty(); });
    if (outbox_stopping_) return;
    const auto due = outbox_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      outbox_wake_.wait_until(lock, due, [&] { return outbox_stopping_; });
      continue;
    }
    const Outgoing item = outbox_.front();
    outbox_.pop_front();
    if (item.unplug) {
      // The unplug's handler may close the device, which waits for deliveries: not one itself.
      // Its own lock is taken without the outbox's, as the handler takes the bus's; the sink is
      // read again under it, so that a change made meanwhile is the one told.
      lock.unlock();
      std::unique_lock telling(unplug_delivery_mutex_);
      ReportSink* sink = nullptr;
      {
        std::lock_guard again(outbox_mutex_);
        sink = sink_;
      }
      if (sink) sink->unplugged();
      telling.unlock();
      lock.lock();
      continue;
    }
    ReportSink* sink = sink_;
    std::unique_lock delivering(delivery_mutex_);
    lock.unlock();
    if (sink) sink->deliver(item.report);
    delivering.unlock();
    lock.lock();
  }
}

// Returns a copy made under the lock, which the caller can read while the device goes on.
OtpChip Device::chip() const {
  const auto lock = lock_for_host();
  return chip_;
}

TargetState Device::target() const {
  const auto lock = lock_for_host();
  return target_.state();
}

bool Device::target_running() const {
  const auto lock = lock_for_host();
  return target_.running();
}

std::vector<uint8_t> Device::firmware_flash() const {
  const auto lock = lock_for_host();
  // Copied out, since the flash may be rewritten once the lock is released.
  return {bootloader_.flash().begin(), bootloader_.flash().end()};
}

FirmwareVersion Device::firmware_version() const {
  const auto lock = lock_for_host();
  return firmware_;
}

bool Device::in_bootloader() const {
  const auto lock = lock_for_host();
  return bootloader_.active();
}

std::unique_ptr<Device> make_device(const Scenario& scenario, std::shared_ptr<TraceSink> trace, std::string* error) {
  OtpChip chip;
  if (!build_chip(scenario, chip, error)) return nullptr;
  std::unique_ptr<StimulusWorld> world;
  if (!make_stimulus_world(scenario.stimulus_file, scenario.vcd_file, 4 * instruction_hz(chip.config), world, error))
    return nullptr;
  auto device = std::make_unique<Device>(scenario, std::move(chip), std::move(trace));
  if (world) device->set_pin_world(std::move(world));
  return device;
}

}  // namespace emu
