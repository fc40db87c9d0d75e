#pragma once
// HID nodes coming and going, as the OS's device monitor reports them (the udev monitor on
// Linux, which needs the udev daemon).

#include <functional>
#include <memory>
#include <string>

#include "platform/hid_nodes.h"

namespace platform {

struct DeviceEvent {
  bool added = false;  // else removed
  std::string devnode;  // "/dev/hidraw3"; may be empty on removal
  HidInterfaceName name;
};

// Contract: start and stop come from the owner's thread. The callback runs on the monitor's
// own thread, one event at a time; nodes present before start are not reported.
class DeviceMonitor {
public:
  using Callback = std::function<void(const DeviceEvent& event)>;

  DeviceMonitor();
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // False when watching is impossible or the monitor runs already.
  bool start(Callback callback);
  // Stops and joins; no callback runs once it returns.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
