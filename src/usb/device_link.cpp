#include "usb/device_link.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "i18n/i18n.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "usb/commands.h"

namespace usb {
namespace {

constexpr int WAIT_SLICE_MS = 1000;
constexpr const char* IN_USE = "使用仿真器: %s";
constexpr const char* PREFERRED_ABSENT = "上次选择的仿真器%s不在或已被占用，使用第一个空闲的仿真器";
constexpr const char* CHOICE_BUSY = "正在传输，传输结束后才能换用仿真器!";
constexpr const char* CHOICE_ABSENT = "仿真器%s已不在!";
constexpr const char* CHOICE_HELD = "仿真器%s已被%s占用，不能使用!";
constexpr const char* HELD_BY = "仿真器%s已被%s占用";
constexpr const char* HOLDER_UNKNOWN = "另一个程序";
constexpr const char* HOLDER_VUV = "另一个VUV";
// The holder and its process number, as the language writes them.
constexpr const char* HOLDER_PROCESS = "%s(进程 %lld)";

bool same_path_ignoring_case(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Who holds an emulator, in words: its program's class and process where the OS tells.
std::string holder_words(const DeviceInfo& device) {
  if (device.holder.empty()) return i18n::tr(HOLDER_UNKNOWN);
  const bool vuv = device.holder == "vuv" || device.holder == "vuv.exe";
  std::string words = vuv ? i18n::tr(HOLDER_VUV) : device.holder;
  if (device.holder_process > 0) {
    char text[160];
    std::snprintf(text, sizeof text, i18n::tr(HOLDER_PROCESS), words.c_str(), static_cast<long long>(device.holder_process));
    words = text;
  }
  return words;
}

}  // namespace

void ReceiveThread(Usbio& usbio, LinkState& state, ReportDispatcher& dispatcher) {
  state.receiver_alive = true;
  uint8_t report[RECEIVE_BUFFER_SIZE] = {};
  uint8_t spare = 0;
  while (state.link_active) {
    if (usbio.USBIO_OTP_RECV(&spare, report) != 0) continue;
    std::lock_guard in_hand(state.report_in_hand);
    state.tick_now = platform::tick_ms();
    dispatcher.dispatch(report);
    state.tick_prev = state.tick_now.load();
  }
  state.receiver_alive = false;
}

DeviceLink::DeviceLink(Usbio& usbio, LinkState& state, LinkEvents& front, logging::LogPane& log,
                       platform::MessageWindow& window, ReceiverEvents& events, WaitServing wait_serving)
    : usbio_(usbio),
      state_(state),
      front_(front),
      log_(log),
      window_(window),
      dispatcher_(state, log, events),
      wait_serving_(std::move(wait_serving)) {}

DeviceLink::~DeviceLink() { shut_down(); }

void DeviceLink::start_up(HotplugSource* notifications) {
  usbio_.USBIO_SetDeviceID(hid_class_guid(), EMULATOR_DEVICE_ID);
  (void)usbio_.USBIO_GetDllVersion();

  bool registered = false;
  if (notifications) {
    registered = notifications->start([this](uint32_t event, const DeviceRecord& record) {
      window_.call([&] { OnDeviceChange(event, &record); });
    });
    notifications_ = notifications;
  }
  if (!registered) ui_log(log_, "\r\nERROR: Unable to register device notification.");

  device_handle = -1;
  count_devices(true);
  const uint32_t found = usbio_.USBIO_GetDeviceCount();
  device_count = int32_t(found & 0xFF);
  device_index = int32_t(found >> 8);
  if (device_count != 0) {
    const std::string& preferred = usbio_.preferred();
    const auto& devices = usbio_.devices();
    if (!preferred.empty() && size_t(device_index) < devices.size() && emulator_name(devices[size_t(device_index)]) != preferred)
      ui_log(log_, PREFERRED_ABSENT, preferred.c_str());
    OnConnect();
  }
}

void DeviceLink::count_devices(bool log) {
  const uint32_t found = usbio_.USBIO_GetDeviceCount();
  device_count = int32_t(found & 0xFF);
  device_index = int32_t(found >> 8);
  if (log) ui_log(log_, "共找到%d个设备!", device_count);
  devices_found = device_count;
  front_.emulators_counted();
}

intptr_t DeviceLink::OnConnect(uintptr_t, intptr_t) {
  if (state_.link_active) disconnect();
  else connect();
  return 0;
}

void DeviceLink::disconnect() {
  usbio_.USBIO_CloseDevice(device_handle);
  front_.link_changed(false);
  front_.transfers_allowed(false);
  front_.show_emulator({});
  state_.link_active = false;  // the receiver leaves at its next turn; nobody waits for it here
  ui_log(log_, "设备关闭成功！");
}

void DeviceLink::connect() {
  // An earlier receiver must be gone before the link is marked up again, or it would never
  // see the link drop and two receivers would run.
  wait_receiver_gone();

  count_devices(true);
  if (usbio_.USBIO_IsConnected() == 0) {
    device_handle = -1;
    if (devices_found == 0) {
      ui_log(log_, "请插入USB设备!\n");
      return;
    }
    log_held();
    device_handle = open_free();
    if (device_handle == -1) {
      const bool held = usbio_.last_system_error() == ERROR_SHARING_VIOLATION;
      if (held) {
        ui_log(log_, "打开设备失败：设备已经被打开!");
        usbio_.USBIO_CloseDevice(device_handle);
      } else {
        ui_log(log_, "打开设备失败!");
        const std::string hint = usbio_.open_failure_hint();
        if (!hint.empty()) ui_log(log_, "%s", hint.c_str());
      }
      ui_log(log_, "请插入USB设备!\n");
      // The line above is what peers look for; it misleads when the emulator is plugged in.
      if (held) ui_log(log_, "%s", DEVICE_HELD_CAUSE);
      return;
    }
    ui_log(log_, "打开设备成功!");
  }
  usbio_.USBIO_SET_LED(1, 0);
  if (usbio_.USBIO_UART_CONFIG(9) != 0) {
    ui_log(log_, "设备打开错误!\n");
    return;
  }
  ui_log(log_, "设备打开正常!\n");
  state_.link_active = true;
  front_.link_changed(true);
  front_.transfers_allowed(true);
  front_.show_emulator(usbio_.device_name());
  if (usbio_.USBIO_QEN_IAP(byte_of(IapCode::Connected), 0, 0, 0) != 0) {
    ui_log(log_, "USB通讯错误!\n");
    return;
  }
  state_.receiver_alive = true;
  receiver_ = std::thread([this] { ReceiveThread(usbio_, state_, dispatcher_); });
  ui_log(log_, "USB设备已打开!");
  // With one emulator there is nothing to tell apart; with several, which one the burn hits.
  if (devices_found > 1 || !usbio_.preferred().empty()) ui_log(log_, IN_USE, usbio_.device_name().c_str());
}

bool DeviceLink::choose(const std::string& name) {
  if (front_.transfer_running()) {
    ui_log(log_, CHOICE_BUSY);
    return false;
  }
  if (in_use_name() == name) return true;
  count_devices(false);
  const auto& devices = usbio_.devices();
  const auto chosen = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return emulator_name(d) == name; });
  if (chosen == devices.end()) {
    ui_log(log_, CHOICE_ABSENT, name.c_str());
    return false;
  }
  if (chosen->held) {
    ui_log(log_, CHOICE_HELD, name.c_str(), holder_words(*chosen).c_str());
    return false;
  }
  const std::string previous = in_use_name();
  usbio_.set_preferred(name);
  if (state_.link_active) disconnect();
  connect();
  if (in_use_name() == name) return true;
  // The list was older than the emulator's state (taken meanwhile): back to the one in use.
  usbio_.set_preferred(previous);
  if (!previous.empty() && !state_.link_active) connect();
  return false;
}

int DeviceLink::open_free() {
  int handle = usbio_.USBIO_OpenDevice(device_index);
  // Where the system tells of a hold only as the open fails (Windows, an emulator taken since
  // the count), the next one not known to be held is tried, as a known hold is passed over.
  const std::vector<DeviceInfo> devices = usbio_.devices();
  for (size_t i = 0, refused = size_t(device_index); i < devices.size() && devices_found > 1; ++i) {
    if (handle != -1 || usbio_.last_system_error() != ERROR_SHARING_VIOLATION) break;
    if (i == size_t(device_index) || devices[i].held) continue;
    if (refused < devices.size()) ui_log(log_, HELD_BY, emulator_name(devices[refused]).c_str(), holder_words(devices[refused]).c_str());
    refused = i;
    handle = usbio_.USBIO_OpenDevice(int(i));
  }
  return handle;
}

void DeviceLink::log_held() {
  // Held ones are passed over; the user learns by whom. With one emulator and nobody named
  // the sharing violation's lines say all there is. An emulator this link has just let go may
  // not have heard it yet: a hold nobody is named for there is still this link's.
  const std::string let_go = usbio_.device_name();
  for (const DeviceInfo& device : usbio_.devices()) {
    const std::string name = emulator_name(device);
    if (!device.held || (device.holder.empty() && (devices_found == 1 || name == let_go))) continue;
    ui_log(log_, HELD_BY, name.c_str(), holder_words(device).c_str());
  }
}

std::string DeviceLink::in_use_name() const { return state_.link_active ? usbio_.device_name() : std::string(); }

bool DeviceLink::OnDeviceChange(uint32_t event, const DeviceRecord* record) {
  if (!record) return true;
  if (event == DEVICE_ARRIVAL || event == DEVICE_REMOVE_COMPLETE) {
    if (record->device_type != DEVICE_TYPE_INTERFACE || record->name.empty() || !(record->class_guid == hid_class_guid()))
      return true;
    const bool matches = record->name.compare(0, DEVICE_PATH_PREFIX_LENGTH, DEVICE_PATH_PREFIX) == 0;
    if (event == DEVICE_ARRIVAL) arrival(*record, matches);
    else removal(*record, matches);
    return true;
  }
  VUV_TRACE(">>> OnDeviceChange : default\n");
  return true;
}

void DeviceLink::arrival(const DeviceRecord& record, bool matches) {
  if (!matches) {
    ui_log(log_, "compare faild");
    return;
  }
  ui_log(log_, "USB设备被插入!");
  count_devices(true);
  // Another emulator plugged in leaves the one in use, and a transfer, alone. While
  // disconnected only the chosen emulator connects as it arrives (with none chosen, one that
  // arrives alone): never another one that was there already, and never one unasked beside others.
  if (state_.link_active || front_.transfer_running()) return;
  const std::vector<DeviceInfo>& present = usbio_.devices();
  const auto arrived = std::find_if(present.begin(), present.end(),
                                    [&](const DeviceInfo& d) { return same_path_ignoring_case(d.path, record.name); });
  const std::string& chosen = usbio_.preferred();
  const bool connects = chosen.empty() ? present.size() == 1 : arrived != present.end() && emulator_name(*arrived) == chosen;
  if (connects) OnConnect();
}

void DeviceLink::removal(const DeviceRecord& record, bool matches) {
  // Only the emulator in use takes the link down with it; another one leaving changes nothing.
  const bool in_use = same_path_ignoring_case(record.name, usbio_.USBIO_GetDevicePathNameNew());
  if (!matches) {
    ui_log(log_, "compare faild");
  } else {
    ui_log(log_, "USB设备被拔出!");
    if (in_use) {
      front_.link_changed(false);
    }
  }
  if (!in_use) {
    count_devices(false);  // the list of emulators, without the count line
    return;
  }
  const bool mid_transfer = front_.transfer_running();
  usbio_.USBIO_CloseDevice(device_handle);
  ui_log(log_, "设备被拔出!");
  count_devices(true);
  state_.link_active = false;
  front_.transfers_allowed(false);
  wait_receiver_gone();
  ui_log(log_, "USB设备已关闭!");
  front_.link_changed(false);
  front_.show_emulator({});
  front_.emulator_left(mid_transfer);
}

void DeviceLink::wait_receiver_gone() {
  // The receiver may be inside a synchronous call to this thread, so the wait serves them.
  while (state_.receiver_alive && !wait_serving_([this] { return !state_.receiver_alive; }, WAIT_SLICE_MS))
    VUV_TRACE("waiting for the report receiver to end\n");
  if (receiver_.joinable()) receiver_.join();
}

void DeviceLink::shut_down() {
  if (notifications_) notifications_->stop();
  notifications_ = nullptr;
  state_.link_active = false;
  wait_receiver_gone();
  if (device_handle != -1) usbio_.USBIO_CloseDevice(device_handle);
}

}  // namespace usb
