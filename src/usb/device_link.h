#pragma once
// Finding, connecting and disconnecting the emulator, following its arrival and removal, and
// running the report receiver while the link is up. Everything here except the receiver runs
// on the user-interface thread; the window forwards its handlers to this object.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "log/log_pane.h"
#include "platform/message_window.h"
#include "usb/hotplug.h"
#include "usb/link_state.h"
#include "usb/status_dispatch.h"
#include "usb/usbio.h"

namespace usb {

inline constexpr const char* DEVICE_PATH_PREFIX = "\\\\?\\HID#VID_03EC&PID_0206";
inline constexpr size_t DEVICE_PATH_PREFIX_LENGTH = 25;
// Said after "请插入USB设备!" when the open failed because another program holds the emulator.
inline constexpr const char* DEVICE_HELD_CAUSE = "仿真器已被另一个程序(可能是另一个VUV)占用，不必重新插入；请先在那个程序中断开仿真器";

// What the link tells its front end as the emulator comes and goes; called on the
// user-interface thread. The window shows it.
class LinkEvents {
public:
  virtual ~LinkEvents() = default;
  // The link came up (true) or went down (false): the next connect request disconnects or
  // connects, and what the emulator's program memory held is no longer known.
  virtual void link_changed(bool up) = 0;
  // A transfer may start (true: an emulator is connected) or may not (false).
  virtual void transfers_allowed(bool allowed) = 0;
  // Whether a transfer runs: an arrival then never connects and a choice is refused.
  virtual bool transfer_running() const { return false; }
  // The emulator in use, by name, as the link comes up; empty as it goes down.
  virtual void show_emulator(const std::string& /*name*/) {}
  // The emulator in use was unplugged (after the removal's lines); mid_transfer: a transfer
  // was running as it went.
  virtual void emulator_left(bool /*mid_transfer*/) {}
  // A device count has been made: the list of emulators present may have changed.
  virtual void emulators_counted() {}
};

// Waits until done() is true or timeout_ms pass while the user-interface thread keeps serving
// its events and the workers' synchronous calls; returns done().
using WaitServing = std::function<bool(const std::function<bool()>& done, int timeout_ms)>;

// The receiver thread's loop: reads reports while link_active is set and dispatches each with
// its time stamps; clears receiver_alive as it leaves.
void ReceiveThread(Usbio& usbio, LinkState& state, ReportDispatcher& dispatcher);

class DeviceLink {
public:
  DeviceLink(Usbio& usbio, LinkState& state, LinkEvents& front, logging::LogPane& log,
             platform::MessageWindow& window, ReceiverEvents& events, WaitServing wait_serving);
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // The start-up steps: library set-up, registration for notifications from `notifications`
  // (may be null: nothing is registered), the device count, and a connection when an emulator
  // is present. Each record is handed to OnDeviceChange on the window's thread through
  // MessageWindow::call.
  void start_up(HotplugSource* notifications);
  void count_devices(bool log);
  // A connect request: disconnects when the link is up, else connects. Returns 0.
  intptr_t OnConnect(uintptr_t wparam = 0, intptr_t lparam = 0);
  // Connects the emulator named `name` (emulator_name) instead of the one in use, and keeps it
  // as the preferred one. Refused, with a line, while a transfer runs, when it is not present
  // or another program holds it. True when it is in use afterwards.
  bool choose(const std::string& name);
  // The name of the emulator in use; empty while the link is down.
  std::string in_use_name() const;
  // A device-change notification; record may be null. Returns true.
  bool OnDeviceChange(uint32_t event, const DeviceRecord* record);
  // Stops the notifications, lets the receiver end and closes the device. Call after the
  // window has stopped serving calls (MessageWindow closed), or from its thread.
  void shut_down();

  int32_t device_handle = -1;
  int32_t device_count = 0;
  int32_t device_index = 0;
  int32_t devices_found = 0;

private:
  void connect();
  void disconnect();
  void arrival(const DeviceRecord& record, bool matches);
  void removal(const DeviceRecord& record, bool matches);
  void wait_receiver_gone();
  // One line per emulator another program holds, naming the holder.
  void log_held();
  // Opens the emulator at device_index, or, when another program turns out to hold it, the
  // next one not known to be held; the handle or -1.
  int open_free();

  Usbio& usbio_;
  LinkState& state_;
  LinkEvents& front_;
  logging::LogPane& log_;
  platform::MessageWindow& window_;
  ReportDispatcher dispatcher_;
  WaitServing wait_serving_;
  HotplugSource* notifications_ = nullptr;
  std::thread receiver_;
};

}  // namespace usb
