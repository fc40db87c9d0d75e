// The main window's half that deals with the emulator: the USB link, the in-process virtual
// emulator, and the transfers (program download and firmware update).

#include <algorithm>

#include "app/log_view.h"
#include "app/main_window.h"
#include "app/text.h"
#include "app/window_messages.h"
#include "log/log.h"
#include "res/templates.h"
#include "image/cksum.h"
#include "image/download_buffer.h"
#include "image/hex_parser.h"
#include "image/otp_modes.h"
#include "platform/clock.h"
#include "programming/burn_policy.h"
#include "programming/reasons.h"
#include "session/burn_service.h"
#include "session/emulator_link.h"
#include "usb/commands.h"
#include "usb/socket_link.h"
#include "usb/status_dispatch.h"

using namespace app;

namespace {
constexpr const char* TEXT_CONNECT = "仿真器连接";
constexpr const char* TEXT_DISCONNECT = "仿真器断开";
constexpr const char* TRANSFER_BUSY = "正在传输，请等待当前传输结束!";
constexpr const char* NOT_CONNECTED = "请使能烧录器连接";
constexpr const char* NOT_CONNECTED_START = "请使能烧录器连接!";
constexpr const char* BOOTLOADER_ENTERED = "固件下载模式进入成功!\n";
constexpr const char* BOOTLOADER_FAILED = "固件下载模式进入失败!\n";
constexpr const char* FIRMWARE_OPEN_FAILED = "File Open Fail %s";
constexpr const char* FIRMWARE_OPENED = "Open File:%s\n";
constexpr const char* FIRMWARE_READ = "文件打开成功!";
constexpr const char* FIRMWARE_TOO_LARGE = "固件文件超过%d字节，不能下载!\n";
// A file whose position bits select no position would burn where an earlier file's burn_offset points.
constexpr const char* HID_UNAVAILABLE = "无法列出USB HID设备(%s)，只能使用虚拟仿真器";
constexpr const char* VIRTUAL_EMULATOR_FAILED = "虚拟仿真器无法启动: %s";
constexpr const char* DEBUGGER_IMAGE_DIFFERS = "调试器写入的程序与仿真文件 %s 不一致，未烧录!";
constexpr const char* EMULATOR_HOLDS_PROGRAM = "仿真器中已是该程序(本次连接已烧录并校验)，不再烧录";
constexpr const char* BURN_QUESTION = "烧录不可撤销，确定烧录吗?\n文件: %1\n模式: %2  位置: %3\nCKSUM: 0x%4\n%5";
constexpr const char* BURN_CANCELLED = "烧录已取消，芯片未写入";
constexpr const char* FIRMWARE_EMPTY = "固件文件为空，不能下载!\n";
constexpr const char* FIRMWARE_IS_HEX = "%s 是HEX程序文件，不是固件(.bin)，不能下载!\n";
constexpr const char* BOOTLOADER_NOT_ENTERED = "仿真器未进入固件下载模式，请先点击使能固件更新按钮!\n";
constexpr const char* FIRMWARE_QUESTION = "将擦除仿真器的固件FLASH并写入:\n%1 (%2字节)\n确定更新固件吗?";
constexpr const char* FIRMWARE_CANCELLED = "固件更新已取消，仿真器FLASH未擦除";
constexpr const char* STILL_IN_BOOTLOADER = "仿真器%s仍在固件下载模式(Bootloader)中，离开该模式前不能烧录程序\n";
constexpr const char* LEAVE_QUESTION = "仿真器%1仍在固件下载模式中，其固件FLASH未被改动。\n离开固件下载模式并运行仿真器现有的固件吗?";
constexpr const char* BOOTLOADER_LEFT = "仿真器已离开固件下载模式，运行现有的固件\n";
constexpr const char* LEAVE_FAILED = "离开固件下载模式的命令未能发出，仿真器仍在固件下载模式中!\n";
constexpr const char* FLASH_UNFINISHED =
    "仿真器%s仍在固件下载模式中，上次固件更新未完成，其固件可能不完整: 请点击使能固件更新按钮，再启动固件更新\n";
constexpr const char* EMULATOR_GONE = "仿真器%s在传输中被拔出，传输失败，芯片可能已部分写入!";
constexpr const char* EMULATOR_GONE_UNWRITTEN = "仿真器%s在传输中被拔出，传输失败，芯片未写入";
constexpr const char* EMULATOR_MENU = "选择仿真器";
constexpr const char* EMULATOR_HELD = "%s (已被占用)";
constexpr const char* NO_EMULATOR = "没有仿真器";
constexpr const char* EMULATOR_SHOWN = "仿真器: %s";
constexpr const char* EMULATOR_NOT_SHOWN = "仿真器: 未连接";
constexpr const char* BURNED_RESULT = "已烧录%2模式位置%3，CKSUM 0x%4: %1";

// What the bootloader itself answers (usb-protocol.md): its version at a connection and its flash
// steps. Any other status is the application's: the emulator runs it again.
bool from_bootloader(uint8_t code) { return code == 27 || (code >= 10 && code <= 14); }

// Text that parses as Intel HEX is a program, not firmware.
bool parses_as_hex(const std::vector<uint8_t>& bytes) {
  auto scratch = std::make_unique<image::ImageBuffer>();
  return image::parse_hex(bytes, *scratch).error == image::HexError::none;
}

// A result line names the file by its name alone: the path edit above the page shows where it is.
std::string named_by_file(std::string line, const std::string& path) {
  const size_t at = path.empty() ? std::string::npos : line.find(path);
  if (at == std::string::npos) return line;
  const size_t slash = path.find_last_of("/\\");
  return line.replace(at, path.size(), slash == std::string::npos ? path : path.substr(slash + 1));
}

// A refusal's line as the result shows it, made again in the language chosen at each call.
CMyISP::Reason refusal_reason(const programming::Verdict& verdict, const std::string& path) {
  return [remake = verdict.remake, line = verdict.line, path] { return named_by_file(remake ? remake() : line, path); };
}
}  // namespace

void DIREDAROvo::create_link() {
  usb_env_.virtual_bus->set_notice([this](const std::string& line) { worker_log(*log_, "%s", line.c_str()); });
  if (usb_env_.hid_bus)
    usb_env_.hid_bus->set_notice([this](const std::string& why) { worker_log(*log_, HID_UNAVAILABLE, why.c_str()); });
  usbio_ = std::make_unique<usb::Usbio>(usb_env_.bus);

  link_ = std::make_unique<usb::DeviceLink>(
      *usbio_, link_state_, *this, *log_, *window_, *this,
      [this](const std::function<bool()>& done, int timeout_ms) { return loop_.wait_serving_events(done, timeout_ms); });

  transfers_ = session::make_transfers(*usbio_, link_state_, options_.timing, loop_.wait_clock());
}

void DIREDAROvo::plug_virtual_emulator() {
  std::string error;
  if (emulator_ && !emulator_->plug(&error)) ui_log(*this, VIRTUAL_EMULATOR_FAILED, error.c_str());
}

void DIREDAROvo::toggle_virtual_emulator() {
  if (!emulator_) return;
  if (emulator_->plugged())
    emulator_->unplug();
  else
    plug_virtual_emulator();
}

void DIREDAROvo::swap_virtual_chip() {
  // The emulator tells the host that holds it, whose log then says so; unplugged, there is no chip.
  if (emulator_) emulator_->swap_chip();
}

void DIREDAROvo::search_devices() {
  link_->count_devices(true);
  if (link_->devices_found != 0 && !link_active()) link_->OnConnect();
}

void DIREDAROvo::set_window_menu() {
  auto menu = std::make_unique<WindowMenu>();
  const std::string in_use = link_ ? link_->in_use_name() : std::string();
  if (usbio_) {
    for (const usb::DeviceInfo& device : usbio_->devices()) {
      if (menu->names.size() == size_t(res::ID_NO_EMULATOR - res::ID_EMULATOR_FIRST)) break;
      const std::string name = usb::emulator_name(device);
      menu->names.push_back(name);
      // This window's own hold marks the emulator in use as held too.
      menu->texts.push_back(device.held && name != in_use ? text_printf(i18n::tr(EMULATOR_HELD), name.c_str()) : name);
    }
  }
  for (size_t i = 0; i < recent_files_.size() && i < size_t(res::ID_RECENT_END - res::ID_RECENT_FIRST); ++i) {
    std::string shown;  // '&' would mark a key
    for (char c : recent_files_[i]) shown += c == '&' ? std::string("&&") : std::string(1, c);
    menu->recent_texts.push_back("&" + std::to_string(i + 1) + " " + shown);
  }
  if (window_menu_ && window_menu_->texts == menu->texts && window_menu_->recent_texts == menu->recent_texts) return;
  for (size_t i = 0; i < menu->texts.size(); ++i)
    menu->items.push_back({menu->texts[i].c_str(), res::ID_EMULATOR_FIRST + int(i)});
  if (menu->items.empty()) menu->items.push_back({i18n::tr(NO_EMULATOR), res::ID_NO_EMULATOR});
  // Last on the bar, so that every other item keeps its place.
  menu->entries.assign(menu_->get().begin(), menu_->get().end());
  // The recent files follow the system menu's open and save items.
  const std::span<const platform::MenuItem> system = menu->entries.front().items;
  const size_t before_recent = std::min<size_t>(2, system.size());
  menu->system_items.assign(system.begin(), system.begin() + long(before_recent));
  for (size_t i = 0; i < menu->recent_texts.size(); ++i)
    menu->system_items.push_back({menu->recent_texts[i].c_str(), res::ID_RECENT_FIRST + int(i)});
  menu->system_items.insert(menu->system_items.end(), system.begin() + long(before_recent), system.end());
  menu->entries.front().items = menu->system_items;
  menu->entries.push_back({i18n::tr(EMULATOR_MENU), 0, menu->items});
  // The bar in use points into the old menu until the new one replaces it.
  dialog_->set_menu(menu->entries);
  window_menu_ = std::move(menu);
}

void DIREDAROvo::show_emulator(const std::string& name) {
  // Another emulator's result is not this one's.
  if (!name.empty() && name != emulator_shown_ && !transfer_running()) show_outcome(res::NO_RESULT_LOOK);
  emulator_shown_ = name;
  isp_->controls().set_text(res::IDC_EMULATOR_NAME, name.empty() ? std::string(i18n::tr(EMULATOR_NOT_SHOWN))
                                                                 : text_printf(i18n::tr(EMULATOR_SHOWN), name.c_str()));
  show_status();
  set_window_menu();
}

void DIREDAROvo::emulator_left(bool mid_transfer) {
  // A send that failed as the emulator went may have ended the transfer before its removal was
  // heard: its outcome has shown Fail and said whether the chip may be partly written.
  if (!mid_transfer) return;
  transfers_->notice_failure();  // a sender waiting for the emulator's answer ends now
  // Before the first burn command nothing reached the chip.
  const std::string line = text_printf(i18n::tr(transfers_->committed() ? EMULATOR_GONE : EMULATOR_GONE_UNWRITTEN),
                                       usbio_->device_name().c_str());
  ui_log(*this, "%s", line.c_str());
  // Not show_result: the burn button stays off without an emulator.
  const char* gone = transfers_->committed() ? EMULATOR_GONE : EMULATOR_GONE_UNWRITTEN;
  show_outcome(res::FAIL_LOOK, [gone, name = usbio_->device_name()] { return text_printf(i18n::tr(gone), name.c_str()); });
}

void DIREDAROvo::link_changed(bool up) {
  // The connect button offers what a press does next.
  connect_text_ = up ? TEXT_DISCONNECT : TEXT_CONNECT;
  isp_->controls().set_text(res::IDC_CONNECT, i18n::tr(connect_text_));
  // What the emulator's program memory holds is no longer known; what was seen of its chip stays.
  chip().connection_changed();
  // A new connection has no result yet: the last one was another connection's.
  if (up) show_outcome(res::NO_RESULT_LOOK);
  isp_->controls().enable(res::IDC_STATE, up);
  // An emulator that arrives in operator mode connects by itself; it is the job's, so the window
  // lets go of it again once the link has finished coming up.
  if (up && operator_mode())
    loop_.post([this] {
      if (!shut_down_ && operator_mode() && link_active()) link_->OnConnect();
    });
}

std::map<DIREDAROvo::ChipPlace, DIREDAROvo::ChipSeen> DIREDAROvo::chip_seen() {
  std::map<ChipPlace, ChipSeen> seen;
  for (const auto& [place, record] : chip().records()) seen.emplace(place, record.seen);
  return seen;
}

void DIREDAROvo::note_chip_answer(uint8_t code, uint8_t step) {
  if (!from_bootloader(code)) chip().set_bootloader(session::ChipMemory::Bootloader::none);
  last_chip_answer_ = code;
  if (usb::status_row(code).line != usb::StatusLine::TextThenAddress) last_mismatch_.reset();
  if (const uint16_t changed = session::note_answer(chip(), code, step)) log_chip_seen(changed);
}

std::string DIREDAROvo::chip_seen_text(uint16_t otp_size) { return chip().text(otp_size, usbio_->device_name()); }

void DIREDAROvo::log_chip_seen(uint16_t otp_size) { ui_log(*this, "%s", chip_seen_text(otp_size).c_str()); }
void DIREDAROvo::transfers_allowed(bool allowed) { isp_->controls().enable(res::IDC_BURN, allowed && !operator_mode()); }

void DIREDAROvo::show_fail() { window_->send(MSG_SHOW_FAIL); }
// A burn refused or ended without the emulator's answer: the result shows it, and the buttons
// stay as the link has them (the emulator's own fail answer is what re-enables them).
void DIREDAROvo::show_failed_burn(CMyISP::Reason reason) { show_outcome(res::FAIL_LOOK, std::move(reason)); }

void DIREDAROvo::show_outcome(const res::ResultLook& look, CMyISP::Reason reason) {
  isp_->show_result(look, std::move(reason));
  // Only a success leaves its bar full: beside any other result it would read as progress made.
  if (&look != &res::PASS_LOOK) dialog_->set_progress(res::IDC_PROGRESS, 0);
}
void DIREDAROvo::show_pass() { window_->send(MSG_SHOW_PASS); }
void DIREDAROvo::reply_request(int value) { reply_route_->verification_status(value); }
void DIREDAROvo::failed_result() { transfers_->notice_failure(); }
void DIREDAROvo::status_code(uint8_t code) {
  const uint8_t step = link_state_.op_state();
  window_->call([this, code, step] { note_chip_answer(code, step); });
}
void DIREDAROvo::verify_mismatch(const usb::VerifyMismatch& mismatch) {
  window_->call([this, mismatch] { last_mismatch_ = mismatch; });
}
void DIREDAROvo::debug_reply(const uint8_t* report, size_t length) {
  debug_server_->on_debug_reply(std::span<const uint8_t>(report, length));
}

void DIREDAROvo::firmware_may_start() {
  window_->call([this] {
    boot_->controls().enable(res::IDC_ENABLE_FIRMWARE, true);
    boot_->controls().enable(res::IDC_START_FIRMWARE, true);
  });
}

programming::TransferEvents DIREDAROvo::transfer_window(int first_button, int second_button, Page* page) {
  programming::TransferEvents job;
  job.log = log_.get();
  task_succeeded_ = false;
  job.transfer_may_start = [this, page, first_button, second_button](bool enabled) {
    window_->call([=, this] {
      // Buttons back on: the transfer has ended, the taskbar button says how.
      if (enabled) dialog_->set_task_progress(task_succeeded_ ? platform::TaskProgress::None : platform::TaskProgress::Error, 0);
      // A transfer that ended without success leaves no progress standing beside its result.
      if (enabled && !task_succeeded_) dialog_->set_progress(res::IDC_PROGRESS, 0);
      page->controls().enable(first_button, enabled);
      // The burn button stays off once the emulator has gone (unplugged mid-transfer).
      page->controls().enable(second_button, enabled && (second_button != res::IDC_BURN || link_active()));
    });
  };
  job.progress = [this](int percent) {
    window_->call([this, percent] {
      dialog_->set_progress(res::IDC_PROGRESS, percent);
      dialog_->set_task_progress(platform::TaskProgress::Normal, percent);
    });
  };
  job.completed = [this] { window_->call([this] { task_succeeded_ = true; }); };
  job.finish = [this](const std::function<std::optional<int>()>& end) { reply_route_->finish_transfer(end); };
  return job;
}

bool DIREDAROvo::confirmed_start(const std::string& question, const char* cancelled) {
  if (!confirm(question)) {
    ui_log(*this, "%s", cancelled);
    return false;
  }
  if (transfers_->busy()) {  // started while the question was open
    ui_log(*this, TRANSFER_BUSY);
    return false;
  }
  return true;
}

namespace {
// The question for a file whose words from the first one named on are not burned in its mode.
std::string words_beyond_question(const image::ProgramImage& image, const std::string& path) {
  const unsigned burned = image.otp_size();
  return fill_args(i18n::tr(programming::WORDS_BEYOND_QUESTION),
                   {path, programming::mode_name(image.otp_size()), std::to_string(burned),
                    text_printf("%04X", unsigned(programming::first_word_not_burned(image))), text_printf("%04X", burned - 1)});
}
}  // namespace

// The file just loaded, judged by the rule every front end burns by. Only the user at the window
// may let a file without configuration words, or with words the mode does not burn, burn: by a
// yes to a question that names what it will do; a debugger's write has nobody to ask.
programming::Verdict DIREDAROvo::judge_burn(const programming::BurnJob& job) {
  using programming::Refusal;
  auto erased_config = programming::ErasedConfig::refuse;
  auto words_beyond = programming::WordsBeyond::refuse;
  for (;;) {
    const programming::Verdict verdict = programming::judge_job(job, image_, image::LoadStatus::loaded, erased_config, words_beyond);
    if (job.requester != programming::Requester::user) return verdict;
    if (verdict.refusal == Refusal::no_config_words && confirm(fill_args(i18n::tr(programming::ERASED_CONFIG_QUESTION), {job.file.path}))) {
      erased_config = programming::ErasedConfig::accept;
    } else if (verdict.refusal == Refusal::words_beyond_otp_size && confirm(words_beyond_question(image_, job.file.path))) {
      words_beyond = programming::WordsBeyond::accept;
    } else {
      return verdict;
    }
  }
}


void DIREDAROvo::refuse_burn(const programming::Verdict& verdict, bool from_debugger) {
  if (!verdict.line.empty()) ui_log(*this, "%s", verdict.line.c_str());
  last_burn_.refusal = verdict.refusal;
  show_failed_burn(refusal_reason(verdict, emulation_file_path_));
  if (from_debugger) reply_route_->request_reply(debug::FROM_DOWNLOAD, debug::REPLY_NO_VERIFY);
}

intptr_t DIREDAROvo::start_download(bool from_debugger, std::span<const uint8_t> written_image) {
  if (transfers_->busy()) {
    ui_log(*this, TRANSFER_BUSY);
    if (from_debugger) reply_route_->request_reply(debug::FROM_DOWNLOAD, debug::REPLY_NO_VERIFY);
    return 0;
  }
  last_burn_ = {};
  ++burn_requests_;
  if (in_bootloader()) {
    refuse_burn(programming::in_bootloader(usbio_->device_name()), from_debugger);
    if (!from_debugger) bootloader_remains();
    return 0;
  }
  const std::string& path = emulation_file_path_;
  if (load_emulation_file() != 0) {  // the load has said why; the result names the file
    refuse_burn({programming::Refusal::file_not_loaded, {}}, from_debugger);
    if (path.empty())
      show_failed_burn([] { return std::string(i18n::tr(image::NO_EMULATION_FILE_TEXT)); });
    else
      show_failed_burn(refusal_reason(programming::judge_file(image_, image::LoadStatus::open_failed, path), path));
    return 0;
  }
  programming::BurnJob job;
  job.file = programming::stamp_file(path);
  job.requester = from_debugger ? programming::Requester::debugger : programming::Requester::user;
  if (const programming::Verdict verdict = judge_burn(job); !verdict.burnable()) {
    refuse_burn(verdict, from_debugger);
    return 0;
  }
  file_watch_.set_download_countdown(0);
  job.cksum = image::build_download_buffer(fileBuf, debug_server_->break_table(), job.buffer);
  const uint16_t sum = job.cksum;
  job.otp_size = image_.otp_size();
  job.burn_offset = image_.burn_offset();
  const ChipPlace place{job.otp_size, job.position()};
  programming::TransferEvents window = transfer_window(res::IDC_CONNECT, res::IDC_BURN, isp_.get());
  window.completed = [this, place, succeeded = window.completed] {
    succeeded();
    window_->call([this, place] { log_chip_seen(place.first); });
  };
  // Every ending but a verified burn is a failure in the result box: a time-out, a send failure
  // (the emulator gone) and a stop leave no answer of the emulator's that would show it. A chip's
  // refusal has shown Fail with its answer already, which stays the reason.
  CMyISP::Reason burned = [path = emulation_file_path_, place, sum] {
    return named_by_file(fill_args(i18n::tr(BURNED_RESULT), {path, programming::mode_name(place.first), std::to_string(place.second),
                                                             text_printf("%04x", sum)}),
                         path);
  };
  window.ended = [this, burned](const programming::TransferOutcome& outcome) {
    window_->call([this, outcome, burned] {
      last_burn_.outcome = outcome;
      if (outcome.burned()) {
        show_outcome(res::PASS_LOOK, burned);
        return;
      }
      if (programming::reason_line(outcome).empty())
        show_failed_burn(isp_->reason_maker());
      else
        show_failed_burn([outcome] { return programming::reason_line(outcome); });
    });
  };
  // A burn cannot be undone: the user's own burn names what it will write and asks first. The
  // debugger's program write is the IDE's request and has passed the comparison above.
  std::function<bool()> ask;
  if (!from_debugger) {
    ask = [this, place, sum] {
      const std::string question =
          fill_args(i18n::tr(BURN_QUESTION), {emulation_file_path_, programming::mode_name(place.first), std::to_string(place.second),
                                              text_printf("%04x", sum), chip_seen_text(place.first)});
      return confirmed_start(question, BURN_CANCELLED);
    };
  }
  file_position_ = uint8_t(job.buffer.word(image::PROGRAM_WORDS + 8) >> 8);
  std::optional<session::WrittenProgram> written;
  if (from_debugger) written = session::WrittenProgram{written_image, fileBuf.bytes};
  // The CKSUM label shows what would burn as the question asks.
  auto show_cksum = [this, sum] { dialog_->set_text(res::IDC_CKSUM, text_printf("CKSUM: 0x%04x", sum)); };
  const session::BurnStart start = session::start_burn(
      chip(), *transfers_, std::move(job), std::move(window),
      [&] {
        show_cksum();
        return !ask || ask();
      },
      [this](const std::function<void()>& fn) { window_->call(fn); }, written);
  if (start.differs) {
    ui_log(*this, DEBUGGER_IMAGE_DIFFERS, path.c_str());
    // Refused as any burn is: Fail, with why.
    show_failed_burn([path] { return named_by_file(text_printf(i18n::tr(DEBUGGER_IMAGE_DIFFERS), path.c_str()), path); });
    reply_route_->request_reply(debug::FROM_DOWNLOAD, debug::REPLY_NO_VERIFY);
    return 0;
  }
  if (start.verdict.kind != session::MemoryVerdict::Kind::burn) show_cksum();
  switch (start.verdict.kind) {
    case session::MemoryVerdict::Kind::kept:
      ui_log(*this, "%s", EMULATOR_HOLDS_PROGRAM);
      debug_server_->answer_program_kept();
      return 0;
    case session::MemoryVerdict::Kind::breakpoints_changed:
      debug_server_->answer_breakpoints_changed(start.verdict.breakpoints.set, start.verdict.breakpoints.cleared);
      return 0;
    case session::MemoryVerdict::Kind::refused: refuse_burn(start.verdict.refusal, from_debugger); return 0;
    case session::MemoryVerdict::Kind::burn: break;
  }
  if (!start.started) return 0;
  // The sender's calls on the window wait for this thread, so its first progress and its end
  // come after these.
  isp_->controls().enable(res::IDC_CONNECT, false);
  isp_->controls().enable(res::IDC_BURN, false);
  // The bar shows this burn from its start, never an earlier burn's 100 %.
  dialog_->set_progress(res::IDC_PROGRESS, 0);
  return 0;
}

intptr_t DIREDAROvo::enter_bootloader() {
  if (!link_active()) {
    ui_log(*this, NOT_CONNECTED);
    return 0;
  }
  // The emulator leaves its program behind: a later program write must download again.
  chip().forget_verified();
  const bool entered = usbio_->USBIO_QEN_IAP(usb::byte_of(usb::IapCode::EnterBootloader), 0, 0, 0) == 0;
  if (entered) chip().set_bootloader(session::ChipMemory::Bootloader::entered);
  ui_log(*this, entered ? BOOTLOADER_ENTERED : BOOTLOADER_FAILED);
  return 0;
}

bool DIREDAROvo::in_bootloader() const {
  const session::ChipMemory* memory = link_active() ? chips_->find(usbio_->device_name()) : nullptr;
  return memory && memory->bootloader() != session::ChipMemory::Bootloader::none;
}

void DIREDAROvo::bootloader_remains() {
  if (!in_bootloader() || transfers_->busy()) return;
  const std::string name = usbio_->device_name();
  session::ChipMemory& memory = chip();
  if (memory.bootloader() == session::ChipMemory::Bootloader::updating) {
    // Leaving would start firmware whose flash an update has begun to rewrite.
    ui_log(*this, FLASH_UNFINISHED, name.c_str());
    return;
  }
  ui_log(*this, STILL_IN_BOOTLOADER, name.c_str());
  if (!confirm(fill_args(i18n::tr(LEAVE_QUESTION), {name}))) return;
  if (usbio_->USBIO_QEN_IAP(usb::byte_of(usb::IapCode::LeaveBootloader), 0, 0, 0) != 0) {
    ui_log(*this, LEAVE_FAILED);
    return;
  }
  memory.set_bootloader(session::ChipMemory::Bootloader::none);
  ui_log(*this, BOOTLOADER_LEFT);
}

intptr_t DIREDAROvo::start_firmware_update() {
  if (transfers_->busy()) {
    ui_log(*this, TRANSFER_BUSY);
    return 0;
  }
  fileBuf.fill(0xFF);
  const std::string& path = emulation_file_path_;
  // At most one byte more than the image holds is read: that byte tells a file too large, also
  // one still being written. A pipe or a device is refused, as it could block the window.
  std::vector<uint8_t> bytes;
  const image::LoadStatus read =
      path.empty() ? image::LoadStatus::open_failed : image::read_regular_file(path, programming::FIRMWARE_MAX_BYTES, bytes);
  // Every refusal below leaves an emulator that was put into its bootloader there, where it
  // answers no burn: the user is told, and may leave it.
  auto refused = [this] {
    bootloader_remains();
    return 0;
  };
  if (read == image::LoadStatus::too_large) {
    ui_log(*this, FIRMWARE_OPENED, path.c_str());
    ui_log(*this, FIRMWARE_TOO_LARGE, int(programming::FIRMWARE_MAX_BYTES));
    return refused();
  }
  if (read != image::LoadStatus::loaded) {
    ui_log(*this, FIRMWARE_OPEN_FAILED, path.c_str());
    return refused();
  }
  ui_log(*this, FIRMWARE_OPENED, path.c_str());
  // The bootloader writes whatever it is given into the emulator's own flash.
  if (bytes.empty()) {
    ui_log(*this, FIRMWARE_EMPTY);
    return refused();
  }
  if (parses_as_hex(bytes)) {
    ui_log(*this, FIRMWARE_IS_HEX, path.c_str());
    return refused();
  }
  std::copy(bytes.begin(), bytes.end(), fileBuf.bytes.begin());
  ui_log(*this, FIRMWARE_READ);
  if (!link_active()) {
    ui_log(*this, NOT_CONNECTED_START);
    return 0;
  }
  // Each update starts from a fresh entry into the bootloader, which expects a transfer from
  // its first block.
  if (!in_bootloader()) {
    ui_log(*this, BOOTLOADER_NOT_ENTERED);
    return 0;
  }
  session::ChipMemory& memory = chip();
  if (memory.bootloader() == session::ChipMemory::Bootloader::updating) return refused();
  const std::string question = fill_args(i18n::tr(FIRMWARE_QUESTION), {path, std::to_string(bytes.size())});
  if (!confirmed_start(question, FIRMWARE_CANCELLED)) return refused();
  // The emulator's program is gone, and its flash is rewritten from here on.
  memory.set_bootloader(session::ChipMemory::Bootloader::updating);
  memory.forget_verified();
  boot_->controls().enable(res::IDC_ENABLE_FIRMWARE, false);
  boot_->controls().enable(res::IDC_START_FIRMWARE, false);
  dialog_->set_progress(res::IDC_PROGRESS, 0);
  programming::TransferEvents window = transfer_window(res::IDC_ENABLE_FIRMWARE, res::IDC_START_FIRMWARE, boot_.get());
  // The sender's last command, sent on success, leaves the bootloader.
  window.completed = [this, &memory, succeeded = window.completed] {
    succeeded();
    window_->call([&memory] { memory.set_bootloader(session::ChipMemory::Bootloader::none); });
  };
  // The sender works on its own copy, so a load that refills the image meanwhile changes
  // nothing it sends.
  transfers_->start_firmware(std::move(bytes), std::move(window));
  return 0;
}
