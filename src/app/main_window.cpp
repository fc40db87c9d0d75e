#include "app/main_window.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <memory>
#include <cstdio>

#include "app/about_dialog.h"
#include "app/help.h"
#include "app/result_line.h"
#include "app/text.h"
#include "app/window_messages.h"
#include "image/config_decoder.h"
#include "image/download_buffer.h"
#include "image/hex_fault.h"
#include "log/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/system_error.h"
#include "platform/trace.h"
#include "programming/reasons.h"
#include "programming/transfers.h"
#include "res/templates.h"

using namespace app;

namespace {
constexpr const char* SETTINGS_FILE = "ZUVEroz.ini";
constexpr const char* SETTINGS_SECTION = "VIDEvezi";
constexpr const char* SETTINGS_KEY = "FileOpenPath";
constexpr const char* SETTINGS_LISTEN_KEY = "DebuggerListenAddress";
constexpr const char* SETTINGS_OTHER_USERS_KEY = "DebuggerAllowOtherUsers";  // 1: on
constexpr const char* SETTINGS_LANGUAGE_KEY = "Language";
constexpr const char* SETTINGS_EMULATOR_KEY = "Emulator";  // the emulator the user chose last, by name
constexpr const char* DEFAULT_LISTEN_ADDRESS = "127.0.0.1";
constexpr int LISTEN_BACKLOG = 5;
constexpr const char* LISTEN_FAILED = "仿真器初始化失败！ERROR_40!";
// The cause, in one line after LISTEN_FAILED (which peers and users may look for).
constexpr const char* LISTEN_ADDRESS_INVALID = "调试器监听地址无效: %s";
constexpr const char* LISTEN_PORT_TAKEN = "调试器端口%d已被占用，可能已有一个VUV在运行!";
constexpr const char* LISTEN_ADDRESS_ABSENT = "本机没有地址%s，不能在该地址监听调试器!";
constexpr const char* LISTEN_NOT_ALLOWED = "没有权限监听端口%d!";
constexpr const char* LISTEN_OTHER = "调试器无法在%s:%d监听: %s";
constexpr const char* LISTENING_WIDE = "调试器监听地址 %s:%d (任何能连接该地址的电脑都可以控制仿真器)";
constexpr const char* LISTENING_WIDE_OWN_USER_ONLY = "调试器监听地址 %s:%d (只接受本用户在本机的程序，其他电脑的连接会被拒绝)";
constexpr const char* OTHER_USERS_ALLOWED = "设置允许其他用户的程序连接调试器端口 (它们可以控制仿真器并烧录芯片)";
// A settings file that is no regular file or too large is left as it is and not written.
constexpr const char* SETTINGS_NOT_A_FILE = "设置文件不是普通文件，使用默认设置! %s";
constexpr const char* SETTINGS_TOO_LARGE = "设置文件超过%zu字节，使用默认设置! %s";
constexpr const char* TYPED_PATH_REFUSED = "输入的文件不存在: %s (仍使用原来的仿真文件)";
constexpr const char* LOG_FILE_FAILED = "日志文件无法打开: %s (%s)";
constexpr const char* SESSION_LOG_FAILED = "会话日志无法打开: %s (%s)";
constexpr const char* NO_DATA_FOLDER = "没有用户数据文件夹";
constexpr const char* LOG_SAVED = "日志已保存: %s";
constexpr const char* LOG_SAVE_FAILED = "日志保存失败: %s (%s)";
constexpr const char* LOG_FILE_FILTER = "日志文件 (*.txt *.log)";
constexpr platform::MenuItem LOG_PANE_ITEMS[] = {{res::SAVE_LOG_TEXT, res::ID_SAVE_LOG}};
constexpr const char* LOG_DEFAULT_NAME = "vuv-log.txt";
constexpr int CONFIG_TAB = 1;
constexpr const char* DEFAULT_EMULATION_FILE = "rfpwm.hex";
constexpr int TIMER_PERIOD_MS = 100;
constexpr int HOLDERS_PERIOD_MS = 1000;
// CKSUM of a file that cannot be burned (it did not load, or it selects no burn position).
constexpr const char* NO_CKSUM = "CKSUM: --";
constexpr const char* STATUS_EMULATOR = "仿真器: %s";
constexpr const char* STATUS_NO_EMULATOR = "仿真器: 未连接";
constexpr const char* STATUS_FILE = "文件: %s模式 位置%d";
constexpr const char* STATUS_FILE_UNBURNABLE = "文件: 不能烧录";
constexpr const char* START_MESSAGE =
    "VUV V0.008 Start\r\n\t确认电脑与仿真器通过USB线连接.\r\n\t请打开需要仿真的HEX文件！";
constexpr const char* FIRMWARE_INSTRUCTIONS =
    "1.通过对话框打开需要更新以.bin为结尾的固件;\r\n\t2.请点击使能固件更新按钮，等待LCD显示Bootloader Run字符;"
    "\r\n\t3.请点击更新固件按钮，等待固件更新成功 ";
constexpr const char* NOBODY_TO_CONFIRM = "无人确认(无显示或窗口隐藏)，未执行: %s";
constexpr const char* CLOSE_BUSY = "正在传输，请等待当前传输结束!";
constexpr const char* CLOSE_QUESTION = "正在传输，确定关闭窗口吗?\n尚未开始写入，传输将立即停止。";
constexpr const char* CLOSE_QUESTION_COMMITTED =
    "正在写入芯片或仿真器FLASH，中途停止会留下只写了一半的内容。\n确定在本次传输完成后关闭窗口吗?";
constexpr const char* CLOSE_REFUSED = "正在传输，窗口未关闭!";
constexpr const char* CLOSE_AFTER_TRANSFER = "当前传输将在安全处结束，结束后关闭窗口";
// A stop signal (%s: its system name) asks what a confirmed close box asks.
constexpr const char* STOP_SIGNAL_RECEIVED = "收到%s，VUV将退出";
constexpr const char* STOP_SIGNAL_BOX_OPEN = "收到%s，对话框关闭后VUV退出";
constexpr const char* STOP_SIGNAL_FINISHING = "收到%s: 当前传输仍在完成中，未中断(中途停止会留下只写了一半的芯片)";
constexpr int CLOSE_POLL_MS = 20;
constexpr const char* HANDED_FILE_BUSY = "正在传输，未采用另一个VUV交来的文件: %s";
constexpr const char* DROPPED_NOT_A_FILE = "拖入的不是文件，未采用: %s";
constexpr const char* RECENT_FILE_GONE = "最近的文件已不存在，已从列表中删除: %s";
constexpr const char* SETTINGS_RECENT_KEY = "RecentFile";  // RecentFile1 (newest) to RecentFile5
// The debug server's sockets over the window's socket layer.
class ListenerSockets : public debug::DebugSockets {
public:
  explicit ListenerSockets(platform::TcpSockets& layer) : layer_(layer) {}
  bool accept(debug::SocketId listener, debug::SocketId& connection) override {
    connection = layer_.accept(platform::SocketId(listener));
    return connection != 0;
  }
  platform::Peer peer(debug::SocketId connection) const override { return layer_.peer(platform::SocketId(connection)); }
  long receive(debug::SocketId socket, uint8_t* buffer, size_t cap) override {
    return layer_.receive(platform::SocketId(socket), buffer, cap);
  }
  void send(debug::SocketId socket, const uint8_t* bytes, size_t count) override {
    layer_.send(platform::SocketId(socket), bytes, count);
  }
  size_t unsent(debug::SocketId socket) const override { return layer_.unsent(platform::SocketId(socket)); }
  void close(debug::SocketId socket) override { layer_.close(platform::SocketId(socket)); }

private:
  platform::TcpSockets& layer_;
};

// A folder path without "." or "..", and without a separator at its end. Through the wide
// path: a narrow std::filesystem::path goes through the ANSI code page on Windows.
std::string clean_folder(const std::string& folder) {
  // Normalising can leave a separator at the end, which the loop removes: "/opt/vuv/bin/.."
  // becomes "/opt/vuv/" and then "/opt/vuv". The roots "/" and "C:/" keep theirs, since without it
  // they would no longer name the root.
  std::string clean = platform::utf8_path(platform::native_path(folder).lexically_normal());
  while (clean.size() > 1 && (clean.back() == '/' || clean.back() == '\\') && clean[clean.size() - 2] != ':') clean.pop_back();
  return clean;
}

bool file_exists(const std::string& path) {
  std::error_code error;
  // With the error_code argument a failing lookup does not throw; it counts as a file that does
  // not exist.
  return std::filesystem::exists(platform::native_path(path), error);
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}
}  // namespace

std::string settings_folder(const std::string& program_dir) {
  // The program's own folder wins while it can be written, so the place of the settings moves if
  // that folder's permissions change.
  if (platform::folder_writable(program_dir)) return program_dir;
  return platform::user_config_dir("vuv");
}

std::string DIREDAROvo::settings_path() const {
  const std::string program_dir = clean_folder(options_.program_dir);
  const std::string folder = options_.settings_dir.empty() ? settings_folder(program_dir) : options_.settings_dir;
  return platform::path_in(folder, SETTINGS_FILE);
}

void ui_log(DIREDAROvo& window, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = format_log_message(format, args);
  va_end(args);
  // The finished message is passed as an argument of "%s", not as the format, because a path in it
  // may hold percent signs.
  ui_log(window.log_pane(), "%s", message.c_str());
}

template <class Show>
auto DIREDAROvo::in_box(Show show) {
  struct Open {
    int& boxes;
    explicit Open(int& b) : boxes(b) { ++boxes; }
    ~Open() { --boxes; }
  } open(boxes_open_);
  return show();
}

DIREDAROvo::DIREDAROvo(StartOptions options, WindowParts parts, platform::EventLoop& loop,
                       platform::DialogFactory& dialogs)
    : options_(std::move(options)),
      loop_(loop),
      dialogs_(dialogs),
      usb_env_(std::move(parts.usb)),
      emulator_(std::move(parts.emulator)),
      chips_(parts.memories ? std::move(parts.memories) : std::make_unique<session::ChipMemories>()) {
  if (options_.program_dir.empty()) options_.program_dir = platform::executable_dir();
  window_ = loop_.create_message_window([this](unsigned msg, uintptr_t w, intptr_t l) { return dispatch(msg, w, l); });
  reply_route_ = std::make_unique<ReplyRoute>(*window_);
  message_box = [this](const std::string& text) {
    // A box nobody can close would block its caller for good (the report receiver among them).
    if (nobody_to_ask()) {
      ui_log(*this, "%s", text.c_str());
      return;
    }
    in_box([&] { dialog_->message_box(text); });
  };
  ask_log_path = [this] {
    return in_box([this] { return dialog_->save_file(i18n::tr(res::SAVE_LOG_TEXT), LOG_DEFAULT_NAME, i18n::tr(LOG_FILE_FILTER)); });
  };
  confirm = [this](const std::string& text) {
    if (nobody_to_ask()) {
      ui_log(*this, NOBODY_TO_CONFIRM, one_line(text).c_str());
      return false;
    }
    return in_box([&] { return dialog_->ask_yes_no(text); });
  };
  const i18n::Language language = start_language();
  i18n::set_language(language);
  dialogs_.set_language(i18n::language_code(language));
  main_template_ = std::make_unique<TranslatedDialog>(res::main_dialog());
  dialog_ = dialogs_.create_dialog(main_template_->get(), *this);
  log_ = std::make_unique<LogView>(*dialog_, res::IDC_LOG, *window_, options_.log_stdout);
  dialog_->add_context_items(res::IDC_LOG, LOG_PANE_ITEMS);
  start_up();
}

DIREDAROvo::~DIREDAROvo() {
  shut_down();
  // The pages and the dialog go while the window is still whole: a control that reports as it
  // is torn down (an edit losing the focus) finds the window shut down.
  isp_.reset();
  fuse_.reset();
  boot_.reset();
  production_.reset();
  dialog_.reset();
}

bool DIREDAROvo::nobody_to_ask() const { return !dialog_->can_ask(); }

intptr_t DIREDAROvo::send_load() { return window_->send(MSG_LOAD_FILE); }

void DIREDAROvo::save_log() {
  const std::string path = ask_log_path();
  if (path.empty()) return;
  const std::string shown = log_->saved_text();
  std::FILE* file = platform::open_file(path, "wb");
  int error = file ? 0 : errno;
  if (file && std::fwrite(shown.data(), 1, shown.size(), file) != shown.size()) error = errno;
  if (file && std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) {
    ui_log(*this, LOG_SAVE_FAILED, path.c_str(), platform::errno_text(error).c_str());
    return;
  }
  ui_log(*this, LOG_SAVED, path.c_str());
}

// The ticks are worked out afresh whenever a menu opens, so code that changes one of these states
// need not touch the menu.
void DIREDAROvo::on_menu_popup(int) {
  dialog_->check_menu_item(res::ID_SOUND_PROMPT, sound_prompt_);
  dialog_->check_menu_item(res::ID_CHINESE, i18n::language() == i18n::Language::Chinese);
  dialog_->check_menu_item(res::ID_ENGLISH, i18n::language() == i18n::Language::English);
  dialog_->check_menu_item(res::ID_DEVICE, virtual_emulator_plugged());
  if (!window_menu_ || !link_) return;
  const std::string in_use = link_->in_use_name();
  for (size_t i = 0; i < window_menu_->names.size(); ++i)
    dialog_->check_menu_item(res::ID_EMULATOR_FIRST + int(i), window_menu_->names[i] == in_use);
}

void DIREDAROvo::choose_emulator(int item) {
  // The item is a position in the names the menu was built from, so it is checked against that
  // list before use.
  if (!window_menu_ || !link_ || size_t(item) >= window_menu_->names.size()) return;
  const std::string name = window_menu_->names[size_t(item)];
  // The name is stored only when the link accepts the choice.
  if (link_->choose(name) &&
      !platform::write_profile_string(settings_path(), SETTINGS_SECTION, SETTINGS_EMULATOR_KEY, name))
    VUV_TRACE("cannot write the settings file %s\n", settings_path().c_str());
}

// The command line comes first, then the settings file, then the system. A missing or unknown word
// at one step falls through to the next.
i18n::Language DIREDAROvo::start_language() const {
  i18n::Language language;
  if (i18n::parse_language(options_.language, &language)) return language;
  const std::string settings = settings_path();
  if (file_exists(settings) &&
      i18n::parse_language(platform::read_profile_string(settings, SETTINGS_SECTION, SETTINGS_LANGUAGE_KEY, ""), &language))
    return language;
  return i18n::system_language();
}

void DIREDAROvo::set_language(i18n::Language language) {
  i18n::set_language(language);
  dialogs_.set_language(i18n::language_code(language));
  // The path is empty until read_settings() has run; until then the language changes for this
  // session only.
  if (!settings_file_path_.empty() &&
      !platform::write_profile_string(settings_file_path_, SETTINGS_SECTION, SETTINGS_LANGUAGE_KEY,
                                      i18n::language_code(language)))
    VUV_TRACE("cannot write the settings file\n");
  retranslate_window();
}

void DIREDAROvo::retranslate_window() {
  retranslate(*dialog_, res::main_dialog());
  for (int i = 0; i < int(std::size(res::TAB_TEXTS)); ++i)
    dialog_->set_tab_text(res::IDC_TAB, i, i18n::tr(res::TAB_TEXTS[i]));
  // The menu in use points into the old copy until the new one replaces it.
  auto old_menu = std::move(menu_);
  menu_ = std::make_unique<TranslatedMenu>(res::main_menu());
  window_menu_.reset();
  set_window_menu();
  old_menu.reset();
  isp_->retranslate();
  show_emulator(emulator_shown_);
  fuse_->retranslate();
  boot_->retranslate();
  production_->retranslate();
  show_job();
  show_production();
  if (connect_text_) isp_->controls().set_text(res::IDC_CONNECT, i18n::tr(connect_text_));
}

void DIREDAROvo::on_command(int command) {
  if (shut_down_ || refused_in_operator_mode(command)) return;
  switch (command) {
    case res::IDC_BROWSE:
    case res::ID_OPEN_FILE: browse(); break;
    case res::ID_SOUND_PROMPT: sound_prompt_ = !sound_prompt_; break;
    case res::ID_CHINESE: set_language(i18n::Language::Chinese); break;
    case res::ID_ENGLISH: set_language(i18n::Language::English); break;
    case res::ID_ABOUT: in_box([this] { CAboutDlg(*dialog_, session_log_path()).DoModal(); }); break;
    case res::ID_HELP: app::open_user_guide(*dialog_, clean_folder(options_.program_dir), message_box); break;
    case res::ID_EXIT:
      if (on_close_request(CloseCause::CloseBox)) dialog_->end(0);
      break;
    case res::ID_SEARCH_DEVICE: search_devices(); break;
    case res::ID_SAVE_LOG: save_log(); break;
    case res::ID_DEVICE: toggle_virtual_emulator(); break;
    case res::ID_NEW_CHIP: swap_virtual_chip(); break;
    case res::ID_OPEN_JOB: browse_job(); break;
    default:
      if (command >= res::ID_EMULATOR_FIRST && command < res::ID_NO_EMULATOR) choose_emulator(command - res::ID_EMULATOR_FIRST);
      if (command >= res::ID_RECENT_FIRST && command < res::ID_RECENT_END) choose_recent(size_t(command - res::ID_RECENT_FIRST));
      break;
  }
}

void DIREDAROvo::on_file_handed_over(const std::string& path) {
  if (shut_down_) return;
  // As the browse button: a running transfer keeps the file it was started with.
  if (transfers_ && transfers_->busy()) {
    ui_log(*this, HANDED_FILE_BUSY, path.c_str());
    return;
  }
  choose_file(path);
}

void DIREDAROvo::browse() {
  const std::string path = in_box([this] { return dialog_->open_file(i18n::tr(res::EMULATION_FILE_FILTER)); });
  if (!path.empty()) choose_file(path);
}

void DIREDAROvo::browse_job() {
  const std::string path = in_box([this] { return dialog_->open_file(i18n::tr(res::JOB_FILE_FILTER)); });
  if (!path.empty()) open_job(path);
}

void DIREDAROvo::on_file_dropped(const std::string& path) {
  if (shut_down_) return;
  if (!platform::is_regular_file(path)) {
    ui_log(*this, DROPPED_NOT_A_FILE, path.c_str());
    return;
  }
  // The path goes into the settings file, where a relative one would depend on the folder a later
  // run starts in.
  choose_file(platform::absolute_path(path));
}

void DIREDAROvo::read_recent_files() {
  recent_files_.clear();
  // Asks settings_path() itself, because settings_file_path_ is still empty when start_up() calls
  // this.
  const std::string settings = settings_path();
  if (platform::check_profile_file(settings) != platform::ProfileFile::usable) return;
  for (size_t i = 1; i <= RECENT_FILES_MAX; ++i) {
    const std::string path =
        platform::read_profile_string(settings, SETTINGS_SECTION, (SETTINGS_RECENT_KEY + std::to_string(i)).c_str(), "");
    // Empty entries are skipped, and of a path stored twice the first, newer one stays, so the
    // list holds no gaps or duplicates.
    if (!path.empty() && std::find(recent_files_.begin(), recent_files_.end(), path) == recent_files_.end())
      recent_files_.push_back(path);
  }
}

// Moves the path to the front: with a, b, c in the list, remembering c gives c, a, b. An empty
// path adds nothing and only stores the list and rebuilds the menu.
void DIREDAROvo::remember_recent(const std::string& path) {
  std::erase(recent_files_, path);
  if (!path.empty()) recent_files_.insert(recent_files_.begin(), path);
  if (recent_files_.size() > RECENT_FILES_MAX) recent_files_.resize(RECENT_FILES_MAX);
  // All the numbered keys are written, those past the end of the list as empty, so that a
  // shortened list leaves no old entry behind.
  if (!settings_file_path_.empty())
    for (size_t i = 0; i < RECENT_FILES_MAX; ++i)
      if (!platform::write_profile_string(settings_file_path_, SETTINGS_SECTION,
                                          (SETTINGS_RECENT_KEY + std::to_string(i + 1)).c_str(),
                                          i < recent_files_.size() ? recent_files_[i] : std::string()))
        VUV_TRACE("cannot write the settings file\n");
  set_window_menu();
}

void DIREDAROvo::choose_recent(size_t index) {
  if (index >= recent_files_.size()) return;
  // A copy, because the list is changed below while the path is still needed.
  const std::string path = recent_files_[index];
  if (!platform::is_regular_file(path)) {
    ui_log(*this, RECENT_FILE_GONE, path.c_str());
    std::erase(recent_files_, path);
    // Called with an empty path to store the shortened list and rebuild the menu.
    remember_recent({});
    return;
  }
  choose_file(path);
}

void DIREDAROvo::on_edit_done(int id) {
  // Enter or leaving the edit: the edit never shows a path other than the one in use.
  if (id == res::IDC_FILE_PATH && !shut_down_) take_typed_path();
}

void DIREDAROvo::start_up() {
  dialog_->set_window_icon(res::IDI_APP);
  read_recent_files();
  menu_ = std::make_unique<TranslatedMenu>(res::main_menu());
  set_window_menu();
  dialog_->set_shortcuts(res::main_shortcuts());
  dialog_->set_caption(res::CAPTION);

  for (const char* text : res::TAB_TEXTS) dialog_->add_tab(res::IDC_TAB, i18n::tr(text));
  isp_ = std::make_unique<CMyISP>(*dialog_, *window_);
  fuse_ = std::make_unique<CMyFuse>(*dialog_);
  boot_ = std::make_unique<CMyBoot>(*dialog_, *window_);
  production_ = std::make_unique<CMyProduction>(*dialog_, *window_);
  dialog_->select_tab(res::IDC_TAB, 0);
  select_page(0);
  // The state button shows the connection and is enabled only while connected.
  isp_->controls().show(res::IDC_STATE, true);
  isp_->controls().enable(res::IDC_STATE, false);
  // The burn button: enabled while an emulator is connected; each burn asks first.
  isp_->controls().show(res::IDC_BURN, true);
  isp_->controls().enable(res::IDC_BURN, false);

  // The file gets the start message too; a failure to open it is said after that message.
  std::string log_file_error;
  const bool log_file_failed = !options_.log_file.empty() && !log_->open_log_file(options_.log_file, &log_file_error);
  std::string session_folder = options_.session_log_dir.empty() ? platform::user_data_dir("vuv") : options_.session_log_dir;
  std::string session_path, session_error = i18n::tr(NO_DATA_FOLDER);
  std::error_code folder_error;
  if (!session_folder.empty()) {
    std::filesystem::create_directories(platform::native_path(session_folder), folder_error);
    session_path = logging::new_session_log_path(session_folder, SESSION_LOGS_KEPT);
  }
  const bool session_failed =
      session_path.empty() || !log_->open_session_log(session_path, options_.session_log_bound, &session_error);
  ui_log(*this, START_MESSAGE);
  if (log_file_failed) ui_log(*this, LOG_FILE_FAILED, options_.log_file.c_str(), log_file_error.c_str());
  if (session_failed) ui_log(*this, SESSION_LOG_FAILED, session_folder.c_str(), session_error.c_str());

  // The debug server exists before the link, whose receiver hands it the emulator's replies;
  // it hears from debuggers once the listener runs.
  sockets_ = loop_.create_sockets([this](platform::SocketId socket, int event, int error) {
    if (debug_server_ && !shut_down_) debug_server_->on_socket_event(debug::SocketId(socket), event, error);
  });
  debug_sockets_ = std::make_unique<ListenerSockets>(*sockets_);
  debug::DebugHooks hooks;
  hooks.qen_write = [this](const uint8_t* bytes, int count) { usbio_->USBIO_QEN_WRITE(0, count, bytes); };
  hooks.program_written = [this](std::span<const uint8_t> written) { request_download(true, written); };
  hooks.show_message_box = [this](const char* text) { message_box(i18n::tr(text)); };
  hooks.write_thread = [this] { return transfers_->write_thread(); };
  debug_server_ = std::make_unique<debug::DebugServer>(*debug_sockets_, *reply_route_, *log_, std::move(hooks));

  create_link();
  reply_route_->attach(*debug_server_, *transfers_);
  dialog_->set_progress(res::IDC_PROGRESS, 0);
  show_status();
  if (options_.virtual_emulator) plug_virtual_emulator();
  usbio_->set_preferred(platform::read_profile_string(settings_path(), SETTINGS_SECTION, SETTINGS_EMULATOR_KEY, ""));
  show_emulator({});
  link_->start_up(usb_env_.hotplug.get());

  // Without a debugger listener the window still works, but without its timer and settings.
  if (!start_listener()) return;

  timer_ = loop_.create_timer([this] { on_timer(); });
  timer_->start(TIMER_PERIOD_MS);

  read_settings();
  debug_server_->clear_break_table();
  if (!options_.file.empty()) choose_file(platform::absolute_path(options_.file));
}

bool DIREDAROvo::start_listener() {
  std::string address = options_.listen_address;
  if (address.empty())
    address = platform::read_profile_string(settings_path(), SETTINGS_SECTION, SETTINGS_LISTEN_KEY, DEFAULT_LISTEN_ADDRESS);
  const bool address_valid = platform::is_ip_address(address);
  if (!address_valid || !sockets_->listen(address, options_.port, LISTEN_BACKLOG)) {
    ui_log(*this, LISTEN_FAILED);
    log_listen_failure(address, address_valid);
    return false;
  }
  listening_ = true;
  const bool others = options_.allow_other_users ||
                      platform::read_profile_string(settings_path(), SETTINGS_SECTION, SETTINGS_OTHER_USERS_KEY, "0") == "1";
  debug_server_->allow_other_users(others);
  // Another machine's peer has no owner this one can name: it is taken only with the setting.
  if (!platform::is_loopback_address(address))
    ui_log(*this, others ? LISTENING_WIDE : LISTENING_WIDE_OWN_USER_ONLY, address.c_str(), int(sockets_->listen_port()));
  if (others) ui_log(*this, OTHER_USERS_ALLOWED);
  return true;
}

void DIREDAROvo::log_listen_failure(const std::string& address, bool address_valid) {
  const int port = options_.port;
  if (!address_valid) {
    ui_log(*this, LISTEN_ADDRESS_INVALID, address.c_str());
    return;
  }
  using platform::ListenError;
  switch (sockets_->listen_error()) {
    case ListenError::AddressInUse: ui_log(*this, LISTEN_PORT_TAKEN, port); break;
    case ListenError::AddressNotAvailable: ui_log(*this, LISTEN_ADDRESS_ABSENT, address.c_str()); break;
    case ListenError::AccessDenied: ui_log(*this, LISTEN_NOT_ALLOWED, port); break;
    case ListenError::InvalidAddress: ui_log(*this, LISTEN_ADDRESS_INVALID, address.c_str()); break;
    case ListenError::None:
    case ListenError::Other:
      ui_log(*this, LISTEN_OTHER, address.c_str(), port, sockets_->listen_error_text().c_str());
      break;
  }
}

void DIREDAROvo::choose_file(const std::string& path) {
  if (refused_in_operator_mode(res::ID_OPEN_FILE)) return;
  emulation_file_path_ = path;
  if (debug_server_) debug_server_->clear_break_table();
  if (!settings_file_path_.empty() &&
      !platform::write_profile_string(settings_file_path_, SETTINGS_SECTION, SETTINGS_KEY, emulation_file_path_))
    VUV_TRACE("cannot write the settings file\n");
  dialog_->set_text(res::IDC_FILE_PATH, emulation_file_path_);
  remember_recent(emulation_file_path_);
  // What the pages showed belonged to the file chosen before.
  show_no_file_values();
  if (dialog_->current_tab(res::IDC_TAB) == CONFIG_TAB) window_->send(MSG_LOAD_FILE);
}

void DIREDAROvo::take_typed_path() {
  const std::string typed = dialog_->text(res::IDC_FILE_PATH);
  // Leaving the edit without a change ends here, so it neither clears the breakpoints nor loads
  // the file again.
  if (typed == emulation_file_path_) return;
  if (!typed.empty() && platform::is_regular_file(typed)) {
    const std::string absolute = platform::absolute_path(typed);
    // Another spelling of the file in use is not a new choice. With "/w/a.hex" in use and "/w" as
    // the current folder, typing "a.hex" only puts the full path back into the edit.
    if (absolute != emulation_file_path_) {
      choose_file(absolute);
      return;
    }
  } else {
    ui_log(*this, TYPED_PATH_REFUSED, typed.c_str());
  }
  dialog_->set_text(res::IDC_FILE_PATH, emulation_file_path_);
}

int DIREDAROvo::load_emulation_file() {
  if (emulation_file_path_.empty()) {
    show_no_file_values();
    message_box(i18n::tr(image::NO_EMULATION_FILE_TEXT));
    return 1;
  }
  const image::LoadStatus status = image_.load(emulation_file_path_, *log_);
  // Under "Error Hex file !!!!" (which users look for), where and why, as vuv-image says it.
  const std::string fault = image::hex_fault_line(emulation_file_path_, image_.hex_result());
  if (!fault.empty()) ui_log(*this, "%s", fault.c_str());
  if (status == image::LoadStatus::loaded) {
    show_loaded_values();
  } else {
    show_no_file_values();
    show_cksum(NO_CKSUM);
    file_state_ = FileState::Unburnable;
    show_status();
  }
  return image::load_result(status);
}

void DIREDAROvo::show_loaded_values() {
  fuse_->show_no_values();
  // Decoded against a page without values, so that a position this file does not decode shows
  // none instead of an earlier file's.
  image::ConfigView none;
  none.labels.push_back({image::ConfigItem::otp_kmod, fuse_->controls().text(res::IDC_KMOD)});
  for (const image::ConfigLabel& label : image::decode_config(image_.config_words(), none).view.labels)
    fuse_->controls().set_text(CMyFuse::control_of(label.item), label.text);
  fuse_->controls().set_text(res::IDC_CRYSTAL, res::CRYSTAL_TEXT);

  // The checksum a download of this file would show now.
  auto buffer = std::make_unique<image::DownloadBuffer>();
  const uint16_t sum = image::build_download_buffer(image_.buffer(), debug_server_->break_table(), *buffer);
  show_cksum(image_.burn_position_known() ? text_printf("CKSUM: 0x%04x", sum) : NO_CKSUM);
  // Burnable as the burn rule judges it, with what only the user may still accept at the burn
  // (missing configuration words, words past the mode) left to the burn's own question.
  const programming::Verdict verdict = programming::judge_file(
      image_, image::LoadStatus::loaded, emulation_file_path_, programming::ErasedConfig::accept, programming::WordsBeyond::accept);
  file_state_ = verdict.burnable() ? FileState::Burnable : FileState::Unburnable;
  show_status();
}

void DIREDAROvo::show_no_file_values() {
  fuse_->show_no_values();
  file_state_ = FileState::NotLoaded;
  show_status();
  // The initial text comes from the dialog's own template, so it is kept in one place.
  for (const platform::ControlTemplate& c : res::main_dialog().controls)
    if (c.id == res::IDC_CKSUM) show_cksum(c.text);
}

void DIREDAROvo::show_status() {
  // The line has an emulator part and, once a file was loaded or failed to load, a file part. In
  // the NotLoaded state the second part is left out.
  const std::string& in_use = emulator_shown_;
  std::string status = "  " + (in_use.empty() ? std::string(i18n::tr(STATUS_NO_EMULATOR))
                                              : text_printf(i18n::tr(STATUS_EMULATOR), in_use.c_str()));
  if (file_state_ == FileState::Burnable)
    status += "    " + text_printf(i18n::tr(STATUS_FILE), programming::mode_name(image_.otp_size()),
                                 programming::position_of(image_.otp_size(), image_.burn_offset()));
  else if (file_state_ == FileState::Unburnable)
    status += std::string("    ") + i18n::tr(STATUS_FILE_UNBURNABLE);
  dialog_->set_text(res::IDC_STATUS, status);
}

void DIREDAROvo::show_cksum(const std::string& text) {
  // While a download runs, CKSUM is the checksum of what goes into the chip.
  if (transfers_ && transfers_->busy()) return;
  dialog_->set_text(res::IDC_CKSUM, text);
}

void DIREDAROvo::read_settings() {
  const std::string program_dir = clean_folder(options_.program_dir);
  // A first start names the program's own sample file when it is there, else none: a path to a
  // file that does not exist would only fail at the first burn.
  const std::string sample = platform::path_in(program_dir, DEFAULT_EMULATION_FILE);
  emulation_file_path_ = platform::is_regular_file(sample) ? sample : "";
  settings_file_path_ = settings_path();
  switch (platform::check_profile_file(settings_file_path_)) {
    case platform::ProfileFile::usable:
      emulation_file_path_ = platform::read_profile_string(settings_file_path_, SETTINGS_SECTION, SETTINGS_KEY, "");
      break;
    case platform::ProfileFile::missing:
      if (!platform::write_profile_string(settings_file_path_, SETTINGS_SECTION, SETTINGS_KEY, emulation_file_path_))
        VUV_TRACE("cannot write the settings file %s\n", settings_file_path_.c_str());
      break;
    case platform::ProfileFile::not_a_file:
      ui_log(*this, SETTINGS_NOT_A_FILE, settings_file_path_.c_str());
      break;
    case platform::ProfileFile::too_large:
      ui_log(*this, SETTINGS_TOO_LARGE, platform::MAX_PROFILE_BYTES, settings_file_path_.c_str());
      break;
  }
  dialog_->set_text(res::IDC_FILE_PATH, emulation_file_path_);
}

void DIREDAROvo::select_page(int index) {
  isp_->controls().set_visible(index == 0);
  fuse_->controls().set_visible(index == 1);
  boot_->controls().set_visible(index == 2);
  production_->controls().set_visible(index == 3);
}

void DIREDAROvo::on_tab_selected(int, int index) {
  if (shut_down_) return;
  select_page(index);
  // The file is loaded anew each time this page is opened, so the values follow changes made to it
  // on disk.
  if (index == 1) window_->send(MSG_LOAD_FILE, 0, 0);
  if (index == 2) ui_log(*this, FIRMWARE_INSTRUCTIONS);
}

intptr_t DIREDAROvo::show_result(const res::ResultLook& look) {
  show_outcome(look, [code = last_chip_answer_, position = file_position_.load(), mismatch = last_mismatch_] {
    return chip_answer_line(code, position, mismatch);
  });
  isp_->controls().enable(res::IDC_CONNECT, true);
  isp_->controls().enable(res::IDC_BURN, true);
  return 0;
}

intptr_t DIREDAROvo::dispatch(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  switch (msg) {
    case MSG_SHOW_FAIL: return show_result(res::FAIL_LOOK);
    case MSG_SHOW_PASS: return show_result(res::PASS_LOOK);
    case MSG_LOAD_FILE: return load_emulation_file();
    case MSG_CONNECT: return link_->OnConnect(wparam, lparam);
    case MSG_START_DOWNLOAD: return request_download(false);
    case MSG_ENTER_BOOTLOADER: return enter_bootloader();
    case MSG_START_FIRMWARE: return start_firmware_update();
    case MSG_CONFIRM_JOB: return confirm_job();
    case MSG_LEAVE_OPERATOR: return leave_operator_mode();
    default: return 0;
  }
}

intptr_t DIREDAROvo::request_download(bool from_debugger, std::span<const uint8_t> written) {
  // A running transfer keeps its result; otherwise the page shows none until this one ends.
  if (!transfers_->busy()) show_outcome(res::NO_RESULT_LOOK);
  return start_download(from_debugger, written);
}

void DIREDAROvo::on_timer() {
  file_watch_.count_down();
  debug_server_->on_timer_tick();
  file_watch_.check_file(link_active(), emulation_file_path_);
  if (file_watch_.download_due()) window_->send(MSG_START_DOWNLOAD);
  // Another program takes or lets go of an emulator without a device change: the emulators
  // menu looks again every second, so that its marks follow within one.
  if (++ticks_since_count_ * TIMER_PERIOD_MS >= HOLDERS_PERIOD_MS) {
    ticks_since_count_ = 0;
    link_->count_devices(false);
  }
}

bool DIREDAROvo::on_close_request(CloseCause cause) {
  if (shut_down_) return true;
  const bool busy = transfers_ && transfers_->busy();
  // Esc is no way to end the main window: one meant for a box or a menu that has just closed
  // would end the session and take the log with it. The close box, the exit command and
  // Ctrl+Q remain (each asks while a transfer runs).
  if (cause == CloseCause::Escape) {
    if (busy) ui_log(*this, CLOSE_BUSY);
    return false;
  }
  // The close box, the exit command and Ctrl+Q end here. A transfer stopped at an arbitrary
  // point can leave a half-burned position: ask, and by default keep the window open.
  if (busy) {
    if (close_pending_) return false;
    const bool confirmed = confirm(i18n::tr(transfers_->committed() ? CLOSE_QUESTION_COMMITTED : CLOSE_QUESTION));
    // A stop signal that came while the question was open has asked for the close already.
    if (close_pending_) return false;
    if (!confirmed) {
      ui_log(*this, CLOSE_REFUSED);
      return false;
    }
    close_when_transfer_ends(0);
    return false;
  }
  shut_down();
  return true;
}

void DIREDAROvo::close_when_transfer_ends(int result) {
  close_pending_ = true;
  // Whether the close waits for a burn: one under way, or started meanwhile, has no outcome yet
  // or counts another request (a firmware update may follow an earlier burn's outcome).
  struct Closing {
    bool earlier_outcome;
    int requests;
    bool stop_asked = false;
  };
  auto closing = std::make_shared<Closing>(Closing{last_burn_.outcome.has_value(), burn_requests_});
  auto stop_transfer = [this, closing] {
    if (!transfer_running()) return;
    if (!closing->stop_asked) ui_log(*this, CLOSE_AFTER_TRANSFER);
    closing->stop_asked = true;
    transfers_->request_stop();
  };
  stop_transfer();
  close_poll_ = loop_.create_timer([this, result, closing, stop_transfer] {
    if (boxes_open_ > 0) return;
    // A transfer started meanwhile (a box's answer, a debugger's write) stops the same way.
    if (transfer_running()) return stop_transfer();
    close_poll_->stop();
    // The log keeps how the burn ended: a stop before its first burn command has no line of
    // its own (a verified burn, a cut-off and the chip's answers have theirs).
    const bool waited = closing->stop_asked && (!closing->earlier_outcome || burn_requests_ != closing->requests);
    if (waited && last_burn_.outcome && last_burn_.outcome->kind == programming::TransferOutcome::Kind::stopped)
      ui_log(*this, "%s", programming::reason_line(*last_burn_.outcome).c_str());
    close_window(result);
  });
  close_poll_->start(CLOSE_POLL_MS);
}

void DIREDAROvo::on_stop_signal(const platform::StopSignal& signal) {
  if (shut_down_) return;
  if (stop_signal_ == 0) stop_signal_ = signal.number;
  if (close_pending_ && transfer_running()) {
    ui_log(*this, STOP_SIGNAL_FINISHING, signal.name);
    return;
  }
  ui_log(*this, boxes_open_ > 0 ? STOP_SIGNAL_BOX_OPEN : STOP_SIGNAL_RECEIVED, signal.name);
  if (!close_pending_) close_when_transfer_ends(0);
}

void DIREDAROvo::close_window(int result) {
  // Must come before end(), so that the workers and the link have stopped by the time the dialog
  // goes.
  shut_down();
  dialog_->end(result);
}

void DIREDAROvo::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  if (timer_) timer_->stop();
  // Closing the message window first releases every worker blocked in a call to it.
  window_->close();
  operator_.reset();
  if (transfers_) transfers_->stop();
  if (link_) link_->shut_down();
  link_.reset();
  if (emulator_) emulator_->unplug();
  transfers_.reset();
  debug_server_.reset();
  debug_sockets_.reset();
  sockets_.reset();
}
