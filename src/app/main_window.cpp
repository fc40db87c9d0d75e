#include "app/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include "app/about_dialog.h"
#include "log/log.h"
#include "app/log_view.h"
#include "app/res/icons.h"
#include "app/res/templates.h"
#include "image/config_decoder.h"
#include "image/download_buffer.h"
#include "model/usb_device.h"
#include "platform/profile.h"
#include "platform/trace.h"

namespace {
constexpr const char* SETTINGS_FILE = "ZUVEroz.ini";
constexpr const char* SETTINGS_SECTION = "VIDEvezi";
constexpr const char* SETTINGS_KEY = "FileOpenPath";
constexpr const char* SETTINGS_LISTEN_KEY = "DebuggerListenAddress";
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
constexpr const char* TYPED_PATH_REFUSED = "输入的文件不存在: %s (仍使用原来的仿真文件)";
constexpr const char* LOG_FILE_FAILED = "日志文件无法打开: %s (%s)";
constexpr const char* LOG_SAVED = "日志已保存: %s";
constexpr const char* LOG_SAVE_FAILED = "日志保存失败: %s (%s)";
constexpr const char* LOG_FILE_FILTER = "(*.txt *.log)";
constexpr const char* LOG_DEFAULT_NAME = "vuv-log.txt";
constexpr int CONFIG_TAB = 1;
constexpr const char* FILE_FILTER = "(*.bin;*.hex;*.HEX)";
constexpr const char* DEFAULT_EMULATION_FILE = "rfpwm.hex";
constexpr int TIMER_PERIOD_MS = 100;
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
constexpr int CLOSE_POLL_MS = 20;
// The debug server's sockets over the window's socket layer.
class ListenerSockets : public debug::DebugSockets {
public:
  explicit ListenerSockets(platform::SocketLayer& layer) : layer_(layer) {}
  bool accept(debug::SocketId listener, debug::SocketId& connection) override {
    connection = layer_.accept(platform::SocketId(listener));
    return connection != 0;
  }
  long receive(debug::SocketId socket, uint8_t* buffer, size_t cap) override {
    return layer_.receive(platform::SocketId(socket), buffer, cap);
  }
  void send(debug::SocketId socket, const uint8_t* bytes, size_t count) override {
    layer_.send(platform::SocketId(socket), bytes, count);
  }
  size_t unsent(debug::SocketId socket) const override { return layer_.unsent(platform::SocketId(socket)); }
  void close(debug::SocketId socket) override { layer_.close(platform::SocketId(socket)); }

private:
  platform::SocketLayer& layer_;
};
}  // namespace

QString settings_folder(const QString& program_dir) {
  if (::access(QFile::encodeName(program_dir).constData(), W_OK) == 0) return program_dir;
  QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  QDir().mkpath(config);
  return config;
}

QString DIREDAROvo::settings_path() const {
  const QString program_dir = QDir::cleanPath(options_.program_dir);
  const QString folder = options_.settings_dir.isEmpty() ? settings_folder(program_dir) : options_.settings_dir;
  return folder + QDir::separator() + SETTINGS_FILE;
}

void ui_log(DIREDAROvo& window, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = format_log_message(format, args);
  va_end(args);
  ui_log(window.log_pane(), "%s", message.c_str());
}

DIREDAROvo::DIREDAROvo(StartOptions options, QWidget* parent) : QDialog(parent), options_(std::move(options)) {
  if (options_.program_dir.isEmpty()) options_.program_dir = QCoreApplication::applicationDirPath();
  window_ = std::make_unique<platform::QtMessageWindow>(
      [this](unsigned msg, uintptr_t w, intptr_t l) { return dispatch(msg, w, l); }, this);
  reply_route_ = std::make_unique<ReplyRoute>(*window_);
  message_box = [this](const QString& text) {
    // A box nobody can close would block its caller for good (the report receiver among them).
    if (nobody_to_ask()) {
      ui_log(*this, "%s", text.toUtf8().constData());
      return;
    }
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, this);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  };
  ask_log_path = [this] {
    return QFileDialog::getSaveFileName(this, QString::fromUtf8(res::SAVE_LOG_TEXT), QString::fromUtf8(LOG_DEFAULT_NAME),
                                        QString::fromUtf8(LOG_FILE_FILTER));
  };
  confirm = [this](const QString& text) {
    if (nobody_to_ask()) {
      ui_log(*this, NOBODY_TO_CONFIRM, QString(text).replace('\n', ' ').toUtf8().constData());
      return false;
    }
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
  };
  build_controls();
  start_up();
}

DIREDAROvo::~DIREDAROvo() {
  // The path edit loses the focus while the dialog's base tears it down: its editingFinished
  // must not reach a window that is no longer whole.
  control(res::IDC_FILE_PATH)->disconnect(this);
  shut_down();
}

logging::LogPane& DIREDAROvo::log_pane() { return *log_; }

QWidget* DIREDAROvo::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

bool DIREDAROvo::nobody_to_ask() const {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal") || !isVisible();
}

bool DIREDAROvo::timer_running() const { return timer_ && timer_->isActive(); }

void DIREDAROvo::build_controls() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  menu_bar_ = new QMenuBar(this);
  layout->setMenuBar(menu_bar_);
  auto* client = new QWidget(this);
  controls_ = platform::build_dialog(client, res::main_dialog(), res::load_icon);
  client->setFixedSize(client->size());
  layout->addWidget(client);

  tabs_ = qobject_cast<platform::TabControl*>(control(res::IDC_TAB));
  log_ = std::make_unique<LogView>(qobject_cast<QPlainTextEdit*>(control(res::IDC_LOG)), *window_,
                                   options_.log_stdout);
  connect(qobject_cast<QAbstractButton*>(control(res::IDC_BROWSE)), &QAbstractButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QString::fromUtf8(FILE_FILTER));
    if (!path.isEmpty()) choose_file(path);
  });
  // Enter or leaving the edit: the edit never shows a path other than the one in use.
  connect(qobject_cast<QLineEdit*>(control(res::IDC_FILE_PATH)), &QLineEdit::editingFinished, this,
          &DIREDAROvo::take_typed_path);
  auto* pane = qobject_cast<QPlainTextEdit*>(control(res::IDC_LOG));
  pane->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(pane, &QWidget::customContextMenuRequested, this, [this, pane](const QPoint& at) {
    std::unique_ptr<QMenu> menu(log_context_menu(at));
    menu->exec(pane->viewport()->mapToGlobal(at));
  });
}

QMenu* DIREDAROvo::log_context_menu(const QPoint& at) {
  QMenu* menu = qobject_cast<QPlainTextEdit*>(control(res::IDC_LOG))->createStandardContextMenu(at);
  menu->addSeparator();
  QAction* save = menu->addAction(QString::fromUtf8(res::SAVE_LOG_TEXT));
  save->setData(res::ID_SAVE_LOG);
  connect(save, &QAction::triggered, this, [this] { on_command(res::ID_SAVE_LOG); });
  return menu;
}

void DIREDAROvo::save_log() {
  const QString path = ask_log_path();
  if (path.isEmpty()) return;
  const std::string shown = log_->shown_text();
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(shown.data(), qint64(shown.size())) != qint64(shown.size()) ||
      !file.flush()) {
    ui_log(*this, LOG_SAVE_FAILED, qPrintable(path), qPrintable(file.errorString()));
    return;
  }
  ui_log(*this, LOG_SAVED, qPrintable(path));
}

void DIREDAROvo::build_menu() {
  for (const res::MenuEntry& entry : res::main_menu()) {
    const QString text = QString::fromUtf8(entry.text);
    if (entry.items.empty()) {
      QAction* action = menu_bar_->addAction(text);
      connect(action, &QAction::triggered, this, [this, id = entry.command] { on_command(id); });
      continue;
    }
    QMenu* popup = menu_bar_->addMenu(text);
    for (const res::MenuItem& item : entry.items) {
      QAction* action = popup->addAction(QString::fromUtf8(item.text));
      action->setData(item.command);
      connect(action, &QAction::triggered, this, [this, id = item.command] { on_command(id); });
    }
    connect(popup, &QMenu::aboutToShow, this, [this, popup] { update_popup(popup); });
  }
}

void DIREDAROvo::update_popup(QMenu* popup) {
  for (QAction* action : popup->actions()) {
    if (action->isSeparator() || action->menu() || !action->data().isValid()) continue;
    action->setEnabled(true);
    const bool checkable = action->data().toInt() == res::ID_SOUND_PROMPT;
    action->setCheckable(checkable);
    if (checkable) action->setChecked(sound_prompt_);
  }
}

void DIREDAROvo::on_command(int command) {
  switch (command) {
    case res::ID_SOUND_PROMPT: sound_prompt_ = !sound_prompt_; break;
    case res::ID_ABOUT: {
      CAboutDlg about(this);
      about.exec();
      break;
    }
    case res::ID_EXIT: close(); break;
    case res::ID_SEARCH_DEVICE: search_devices(); break;
    case res::ID_SAVE_LOG: save_log(); break;
    case res::ID_DEVICE: toggle_virtual_emulator(); break;
    default: break;
  }
}

void DIREDAROvo::start_up() {
  setWindowIcon(res::load_icon(res::IDI_APP));
  build_menu();
  setWindowTitle(QString::fromUtf8(res::CAPTION));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  for (const char* text : res::TAB_TEXTS) tabs_->add_tab(QString::fromUtf8(text));
  isp_ = new CMyISP(tabs_, *window_);
  fuse_ = new CMyFuse(tabs_);
  boot_ = new CMyBoot(tabs_, *window_);
  place_pages();
  isp_->show();
  fuse_->hide();
  boot_->hide();
  tabs_->select(0);
  connect(tabs_, &platform::TabControl::selection_changed, this, &DIREDAROvo::on_tab_selected);
  // The state button shows the connection and is enabled only while connected.
  isp_->item(res::IDC_STATE)->show();
  isp_->item(res::IDC_STATE)->setEnabled(false);
  // The burn button: enabled while an emulator is connected; each burn asks first.
  isp_->item(res::IDC_BURN)->show();
  isp_->item(res::IDC_BURN)->setEnabled(false);

  // The file gets the start message too; a failure to open it is said after that message.
  QString log_file_error;
  const bool log_file_failed = !options_.log_file.isEmpty() && !log_->open_log_file(options_.log_file, &log_file_error);
  ui_log(*this, START_MESSAGE);
  if (log_file_failed) ui_log(*this, LOG_FILE_FAILED, qPrintable(options_.log_file), qPrintable(log_file_error));

  // The debug server exists before the link, whose receiver hands it the emulator's replies;
  // it hears from debuggers once the listener runs.
  sockets_ = std::make_unique<platform::SocketLayer>([this](platform::SocketId socket, int event, int error) {
    if (debug_server_ && !window_->closed()) debug_server_->on_socket_event(debug::SocketId(socket), event, error);
  });
  debug_sockets_ = std::make_unique<ListenerSockets>(*sockets_);
  debug::DebugHooks hooks;
  hooks.qen_write = [this](const uint8_t* bytes, int count) { usbio_->USBIO_QEN_WRITE(0, count, bytes); };
  hooks.start_download = [this] { request_download(true); };
  hooks.show_message_box = [this](const char* text) { message_box(QString::fromUtf8(text)); };
  hooks.write_thread = [this] { return transfers_->write_thread(); };
  hooks.emulator_holds_image = [this] { return emulator_holds_loaded_program(); };
  debug_server_ = std::make_unique<debug::DebugServer>(
      *debug_sockets_, *reply_route_, *log_, std::span<uint8_t, debug::PROG_SIZE>(image::fileBuf.bytes), std::move(hooks));

  create_link();
  reply_route_->attach(*debug_server_, *transfers_);
  qobject_cast<QProgressBar*>(control(res::IDC_PROGRESS))->setValue(0);
  qobject_cast<QLabel*>(control(res::IDC_STATUS))->setText(QStringLiteral("  "));
  if (options_.virtual_emulator) plug_virtual_emulator();
  link_->start_up(usb_env_.hotplug.get());

  // Without a debugger listener the window still works, but without its timer and settings.
  if (!start_listener()) return;

  timer_ = new QTimer(this);
  timer_->setInterval(TIMER_PERIOD_MS);
  connect(timer_, &QTimer::timeout, this, &DIREDAROvo::on_timer);
  timer_->start();

  read_settings();
  debug_server_->clear_break_table();
  if (!options_.file.isEmpty()) choose_file(QFileInfo(options_.file).absoluteFilePath());
}

bool DIREDAROvo::start_listener() {
  QString address = options_.listen_address;
  if (address.isEmpty()) {
    address = QString::fromStdString(platform::read_profile_string(
        settings_path().toStdString(), SETTINGS_SECTION, SETTINGS_LISTEN_KEY, DEFAULT_LISTEN_ADDRESS));
  }
  QHostAddress host;
  const bool address_valid = host.setAddress(address);
  if (!address_valid || !sockets_->listen(host, options_.port, LISTEN_BACKLOG)) {
    ui_log(*this, LISTEN_FAILED);
    log_listen_failure(address, address_valid);
    return false;
  }
  listening_ = true;
  if (!host.isLoopback())
    ui_log(*this, LISTENING_WIDE, qPrintable(host.toString()), int(sockets_->listen_port()));
  return true;
}

void DIREDAROvo::log_listen_failure(const QString& address, bool address_valid) {
  const int port = options_.port;
  if (!address_valid) {
    ui_log(*this, LISTEN_ADDRESS_INVALID, qPrintable(address));
    return;
  }
  switch (sockets_->listen_error()) {
    case QAbstractSocket::AddressInUseError: ui_log(*this, LISTEN_PORT_TAKEN, port); break;
    case QAbstractSocket::SocketAddressNotAvailableError: ui_log(*this, LISTEN_ADDRESS_ABSENT, qPrintable(address)); break;
    case QAbstractSocket::SocketAccessError: ui_log(*this, LISTEN_NOT_ALLOWED, port); break;
    default:
      ui_log(*this, LISTEN_OTHER, qPrintable(address), port, qPrintable(sockets_->listen_error_text()));
      break;
  }
}

void DIREDAROvo::choose_file(const QString& path) {
  emulation_file_path_ = path;
  if (debug_server_) debug_server_->clear_break_table();
  if (!settings_file_path_.isEmpty() &&
      !platform::write_profile_string(settings_file_path_.toStdString(), SETTINGS_SECTION, SETTINGS_KEY,
                                      emulation_file_path_.toStdString()))
    VUV_TRACE("cannot write the settings file\n");
  qobject_cast<QLineEdit*>(control(res::IDC_FILE_PATH))->setText(emulation_file_path_);
  // What the pages showed belonged to the file chosen before.
  show_no_file_values();
  if (tabs_->current() == CONFIG_TAB) window_->send(app::MSG_LOAD_FILE);
}

void DIREDAROvo::take_typed_path() {
  auto* edit = qobject_cast<QLineEdit*>(control(res::IDC_FILE_PATH));
  const QString typed = edit->text();
  if (typed == emulation_file_path_) return;
  const QFileInfo file(typed);
  if (!typed.isEmpty() && file.isFile()) {
    if (file.absoluteFilePath() != emulation_file_path_) {
      choose_file(file.absoluteFilePath());
      return;
    }
  } else {
    ui_log(*this, TYPED_PATH_REFUSED, qPrintable(typed));
  }
  edit->setText(emulation_file_path_);
}

int DIREDAROvo::load_emulation_file() {
  if (emulation_file_path_.isEmpty()) {
    show_no_file_values();
    message_box(QString::fromUtf8(image::NO_EMULATION_FILE_TEXT));
    return 1;
  }
  const image::LoadStatus status = image_.load(emulation_file_path_.toStdString(), *log_);
  if (status == image::LoadStatus::loaded)
    show_loaded_values();
  else
    show_no_file_values();
  return image::load_result(status);
}

void DIREDAROvo::show_loaded_values() {
  fuse_->show_no_values();
  // Decoded against a page without values, so that a position this file does not decode shows
  // none instead of an earlier file's.
  image::ConfigView none;
  none.labels.push_back({res::IDC_KMOD, fuse_->label(res::IDC_KMOD)->text().toStdString()});
  for (const image::ConfigLabel& label : image::decode_config(image_.config_words(), none).view.labels)
    if (QLabel* widget = fuse_->label(label.control)) widget->setText(QString::fromStdString(label.text));
  fuse_->label(res::IDC_CRYSTAL)->setText(QString::fromUtf8(res::CRYSTAL_TEXT));

  // The checksum a download of this file would show now.
  auto buffer = std::make_unique<image::DownloadBuffer>();
  const uint16_t sum = image::build_download_buffer(image_.buffer(), debug_server_->break_table(), *buffer);
  show_cksum(QString::asprintf("CKSUM: 0x%04x", sum));
}

void DIREDAROvo::show_no_file_values() {
  fuse_->show_no_values();
  for (const platform::ControlTemplate& c : res::main_dialog().controls)
    if (c.id == res::IDC_CKSUM) show_cksum(QString::fromUtf8(c.text));
}

void DIREDAROvo::show_cksum(const QString& text) {
  // While a download runs, CKSUM is the checksum of what goes into the chip.
  if (transfers_ && transfers_->busy()) return;
  qobject_cast<QLabel*>(control(res::IDC_CKSUM))->setText(text);
}

void DIREDAROvo::read_settings() {
  const QString program_dir = QDir::cleanPath(options_.program_dir);
  emulation_file_path_ = program_dir + QDir::separator() + DEFAULT_EMULATION_FILE;
  settings_file_path_ = settings_path();
  const std::string settings = settings_file_path_.toStdString();
  if (QFileInfo::exists(settings_file_path_)) {
    emulation_file_path_ = QString::fromStdString(
        platform::read_profile_string(settings, SETTINGS_SECTION, SETTINGS_KEY, ""));
  } else if (!platform::write_profile_string(settings, SETTINGS_SECTION, SETTINGS_KEY,
                                             emulation_file_path_.toStdString())) {
    VUV_TRACE("cannot write the settings file %s\n", settings.c_str());
  }
  qobject_cast<QLineEdit*>(control(res::IDC_FILE_PATH))->setText(emulation_file_path_);
}

void DIREDAROvo::place_pages() {
  const QRect client = tabs_->client_rect();
  const QRect page_rect(client.left() + 1, client.top() + 25, client.width() - 2, client.height() - 26);
  for (Page* page : {static_cast<Page*>(isp_), static_cast<Page*>(fuse_), static_cast<Page*>(boot_)})
    page->setGeometry(page_rect);
}

void DIREDAROvo::on_tab_selected(int index) {
  place_pages();
  isp_->setVisible(index == 0);
  fuse_->setVisible(index == 1);
  boot_->setVisible(index == 2);
  if (index == 1) window_->send(app::MSG_LOAD_FILE, 0, 0);
  if (index == 2) ui_log(*this, FIRMWARE_INSTRUCTIONS);
}

intptr_t DIREDAROvo::show_result(const res::ResultLook& look) {
  isp_->show_result(look);
  isp_->item(res::IDC_CONNECT)->setEnabled(true);
  isp_->item(res::IDC_BURN)->setEnabled(true);
  return 0;
}

intptr_t DIREDAROvo::dispatch(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  switch (msg) {
    case app::MSG_SHOW_FAIL: return show_result(res::FAIL_LOOK);
    case app::MSG_SHOW_PASS: return show_result(res::PASS_LOOK);
    case app::MSG_LOAD_FILE: return load_emulation_file();
    case app::MSG_CONNECT: return link_->OnConnect(wparam, lparam);
    case app::MSG_START_DOWNLOAD: return request_download(false);
    case app::MSG_ENTER_BOOTLOADER: return enter_bootloader();
    case app::MSG_START_FIRMWARE: return start_firmware_update();
    default: return 0;
  }
}

intptr_t DIREDAROvo::request_download(bool from_debugger) {
  // A running transfer keeps its result; otherwise the page shows none until this one ends.
  if (!transfers_->busy()) isp_->show_result(res::NO_RESULT_LOOK);
  return start_download(from_debugger);
}

void DIREDAROvo::on_timer() {
  const std::string path = emulation_file_path_.toStdString();
  file_watch_.count_down();
  debug_server_->on_timer_tick();
  file_watch_.check_file(link_active(), path);
  if (file_watch_.download_due()) window_->send(app::MSG_START_DOWNLOAD);
}

void DIREDAROvo::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && transfers_ && transfers_->busy()) {
    ui_log(*this, CLOSE_BUSY);
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void DIREDAROvo::done(int result) {
  // The close box, the exit command and Esc all end here. A transfer stopped at an arbitrary
  // point can leave a half-burned position: ask, and by default keep the window open.
  if (!shut_down_ && transfers_ && transfers_->busy()) {
    if (close_pending_) return;
    if (!confirm(QString::fromUtf8(transfers_->committed() ? CLOSE_QUESTION_COMMITTED : CLOSE_QUESTION))) {
      ui_log(*this, CLOSE_REFUSED);
      return;
    }
    close_when_transfer_ends(result);
    return;
  }
  shut_down();
  QDialog::done(result);
}

void DIREDAROvo::close_when_transfer_ends(int result) {
  close_pending_ = true;
  ui_log(*this, CLOSE_AFTER_TRANSFER);
  transfers_->request_stop();
  auto* poll = new QTimer(this);
  connect(poll, &QTimer::timeout, this, [this, poll, result] {
    if (transfers_ && transfers_->busy()) return;
    poll->stop();
    done(result);
  });
  poll->start(CLOSE_POLL_MS);
}

void DIREDAROvo::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  if (timer_) timer_->stop();
  // Closing the message window first releases every worker blocked in a call to it.
  window_->close();
  if (transfers_) transfers_->stop();
  if (link_) link_->shut_down();
  link_.reset();
  virtual_emulator_.reset();
  transfers_.reset();
  debug_server_.reset();
  debug_sockets_.reset();
  sockets_.reset();
}
