// The main window's half that deals with the emulator: the USB link, the in-process virtual
// emulator, and the transfers (program download and firmware update).

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QProgressBar>

#include "app/log.h"
#include "app/log_view.h"
#include "app/main_window.h"
#include "app/res/templates.h"
#include "image/cksum.h"
#include "image/download_buffer.h"
#include "model/usb_device.h"
#include "platform/clock.h"
#include "usb/socket_link.h"

namespace {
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
constexpr const char* NO_BURN_POSITION = "配置字没有选出烧录位置，不能烧录!";
constexpr const char* VIRTUAL_EMULATOR_FAILED = "虚拟仿真器无法启动: %s";
}  // namespace

void DIREDAROvo::create_link() {
  const std::string socket_dir =
      options_.socket_dir.isEmpty() ? usb::emulator_socket_dir() : options_.socket_dir.toStdString();
  usb_env_ = usb::make_usb_environment(options_.with_hid, socket_dir,
                                       [this](const std::string& line) { worker_log(*log_, "%s", line.c_str()); });
  usbio_ = std::make_unique<usb::Usbio>(usb_env_.bus);

  usb::ReceiverContext receiver;
  receiver.log = log_.get();
  receiver.controls = this;
  receiver.window = window_.get();
  receiver.debug_reply = [this](const uint8_t* report, size_t length) {
    debug_server_->on_debug_reply(std::span<const uint8_t>(report, length));
  };
  receiver.file_position = [this] { return file_position_.load(); };
  receiver.failed_result = [this] { transfers_->notice_failure(); };
  link_ = std::make_unique<usb::DeviceLink>(*usbio_, link_state_, *this, *log_, *window_, std::move(receiver),
                                            platform::wait_serving_events);

  programming::TransferUsb usb_calls{
      [this](const uint8_t* bytes, int count) { return usbio_->USBIO_QEN_WRITE(0, count, bytes); },
      [this](uint16_t offset, const uint8_t* bytes, int length) {
        return usbio_->USBIO_OTP_SEND(offset, size_t(length), bytes);
      },
      [this](uint8_t code, uint16_t a, uint16_t b, uint16_t c) { return usbio_->USBIO_QEN_IAP(code, a, b, c); },
  };
  programming::Handshake handshake{
      [this](uint8_t value) { link_state_.set_op_state(value); },
      [this](uint8_t waiting, std::chrono::milliseconds timeout) {
        return link_state_.wait_op_state_change(waiting, timeout);
      },
      [this] { link_state_.tick_prev = platform::tick_ms(); },
      [this] {
        const uint32_t now = platform::tick_ms();
        link_state_.tick_now = now;
        const uint32_t elapsed = now - link_state_.tick_prev;
        link_state_.tick_prev = now;
        return elapsed;
      },
  };
  transfers_ = std::make_unique<programming::Transfers>(std::move(usb_calls), std::move(handshake), options_.timing);
}

void DIREDAROvo::plug_virtual_emulator() {
  std::string error;
  virtual_emulator_ = emu::PluggedEmulator::plug(usb_env_.virtual_bus, options_.scenario.toStdString(),
                                                 options_.emu_trace.toStdString(), &error);
  if (!virtual_emulator_) ui_log(*this, VIRTUAL_EMULATOR_FAILED, error.c_str());
}

void DIREDAROvo::toggle_virtual_emulator() {
  if (virtual_emulator_)
    virtual_emulator_.reset();
  else
    plug_virtual_emulator();
}

void DIREDAROvo::search_devices() {
  link_->count_devices(true);
  if (link_->devices_found != 0 && !link_active()) link_->OnConnect();
}

void DIREDAROvo::set_connect_text(const char* text) { isp_->button(res::IDC_CONNECT)->setText(QString::fromUtf8(text)); }
void DIREDAROvo::enable_state_button(bool enabled) { isp_->item(res::IDC_STATE)->setEnabled(enabled); }
void DIREDAROvo::enable_burn_button(bool enabled) { isp_->item(res::IDC_BURN)->setEnabled(enabled); }

void DIREDAROvo::enable_firmware_buttons() {
  window_->call([this] {
    boot_->item(res::IDC_ENABLE_FIRMWARE)->setEnabled(true);
    boot_->item(res::IDC_START_FIRMWARE)->setEnabled(true);
  });
}

programming::TransferWindow DIREDAROvo::transfer_window(int first_button, int second_button, Page* page) {
  programming::TransferWindow job;
  job.log = log_.get();
  job.enable_buttons = [this, page, first_button, second_button](bool enabled) {
    window_->call([=] {
      page->item(first_button)->setEnabled(enabled);
      page->item(second_button)->setEnabled(enabled);
    });
  };
  job.set_progress = [this](int percent) {
    window_->call([this, percent] { qobject_cast<QProgressBar*>(control(res::IDC_PROGRESS))->setValue(percent); });
  };
  job.reply_request = [this](int value) { window_->send(platform::MSG_REPLY_REQUEST, 0, value); };
  return job;
}

intptr_t DIREDAROvo::start_download(bool from_debugger) {
  if (transfers_->busy()) {
    ui_log(*this, TRANSFER_BUSY);
    if (from_debugger) window_->send(platform::MSG_REPLY_REQUEST, 0, 1);
    return 0;
  }
  if (load_emulation_file() != 0) {
    window_->send(platform::MSG_REPLY_REQUEST, 0, 1);
    return 0;
  }
  if (!image_.burn_position_known()) {
    ui_log(*this, NO_BURN_POSITION);
    if (from_debugger) window_->send(platform::MSG_REPLY_REQUEST, 0, 1);
    return 0;
  }
  file_watch_.set_download_countdown(0);

  programming::DownloadJob job;
  const uint16_t sum = image::build_download_buffer(image::fileBuf, debug_server_->break_table(), job.buffer);
  qobject_cast<QLabel*>(control(res::IDC_CKSUM))->setText(QString::asprintf("CKSUM: 0x%04x", sum));
  file_position_ = uint8_t(job.buffer.word(image::PROGRAM_WORDS + 8) >> 8);
  job.otp_size = image_.otp_size();
  job.burn_offset = image_.burn_offset();
  job.answer_debugger = from_debugger;

  isp_->item(res::IDC_CONNECT)->setEnabled(false);
  isp_->item(res::IDC_BURN)->setEnabled(false);
  transfers_->start_download(std::move(job), transfer_window(res::IDC_CONNECT, res::IDC_BURN, isp_));
  return 0;
}

intptr_t DIREDAROvo::enter_bootloader() {
  if (!link_active()) {
    ui_log(*this, NOT_CONNECTED);
    return 0;
  }
  ui_log(*this, usbio_->USBIO_QEN_IAP(9, 0, 0, 0) == 0 ? BOOTLOADER_ENTERED : BOOTLOADER_FAILED);
  return 0;
}

intptr_t DIREDAROvo::start_firmware_update() {
  if (transfers_->busy()) {
    ui_log(*this, TRANSFER_BUSY);
    return 0;
  }
  image::fileBuf.fill(0xFF);
  const std::string path = emulation_file_path_.toStdString();
  QFile file(emulation_file_path_);
  if (emulation_file_path_.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    ui_log(*this, FIRMWARE_OPEN_FAILED, path.c_str());
    return 0;
  }
  ui_log(*this, FIRMWARE_OPENED, path.c_str());
  // Read at most one byte more than the image holds: that byte tells a file too large, also one
  // still being written or a pipe, whose size cannot be trusted beforehand.
  const QByteArray bytes = file.read(qint64(programming::FIRMWARE_MAX_BYTES) + 1);
  if (bytes.size() > qint64(programming::FIRMWARE_MAX_BYTES)) {
    ui_log(*this, FIRMWARE_TOO_LARGE, int(programming::FIRMWARE_MAX_BYTES));
    return 0;
  }
  std::copy(bytes.begin(), bytes.end(), image::fileBuf.bytes.begin());
  ui_log(*this, FIRMWARE_READ);
  if (!link_active()) {
    ui_log(*this, NOT_CONNECTED_START);
    return 0;
  }
  boot_->item(res::IDC_ENABLE_FIRMWARE)->setEnabled(false);
  boot_->item(res::IDC_START_FIRMWARE)->setEnabled(false);
  qobject_cast<QProgressBar*>(control(res::IDC_PROGRESS))->setValue(0);
  // The sender works on its own copy, so a load that refills the image meanwhile changes
  // nothing it sends.
  transfers_->start_firmware(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                             transfer_window(res::IDC_ENABLE_FIRMWARE, res::IDC_START_FIRMWARE, boot_));
  return 0;
}
