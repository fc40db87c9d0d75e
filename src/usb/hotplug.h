#pragma once
// Device arrival and removal notifications. Each source watches one kind of bus and hands
// records to a callback on a background thread of its own; the window carries them over to its
// user-interface thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_monitor.h"
#include "usb/report.h"

namespace usb {

inline constexpr uint32_t DEVICE_ARRIVAL = 0x8000;
inline constexpr uint32_t DEVICE_REMOVE_COMPLETE = 0x8004;
inline constexpr uint32_t DEVICE_TYPE_INTERFACE = 5;

// A notification's broadcast record: a device interface of a class, named by its path.
struct DeviceRecord {
  uint32_t device_type = DEVICE_TYPE_INTERFACE;
  ClassGuid class_guid = hid_class_guid();
  std::string name;
};

class HotplugSource {
public:
  // event is DEVICE_ARRIVAL or DEVICE_REMOVE_COMPLETE.
  using Callback = std::function<void(uint32_t event, const DeviceRecord& record)>;

  virtual ~HotplugSource() = default;
  // Starts watching; devices already present are not reported. The callback runs on the
  // source's thread, one record at a time. False when watching is impossible.
  virtual bool start(Callback callback) = 0;
  // Stops and joins; no callback runs once it returns. A callback that blocks must be released
  // first (the window's call is released when the window closes).
  virtual void stop() = 0;
};

// Several sources under one callback; start is true only when every source started (those
// that did keep running).
class CompositeHotplugSource : public HotplugSource {
public:
  explicit CompositeHotplugSource(std::vector<std::unique_ptr<HotplugSource>> sources);
  ~CompositeHotplugSource() override;
  bool start(Callback callback) override;
  void stop() override;

private:
  std::vector<std::unique_ptr<HotplugSource>> sources_;
};

// hidraw nodes coming and going, from the OS's device monitor (udev: needs the udev daemon).
class UdevHotplugSource : public HotplugSource {
public:
  bool start(Callback callback) override;
  void stop() override { monitor_.stop(); }

private:
  platform::DeviceMonitor monitor_;
};

class VirtualBus;

// The virtual bus: in-process plugs and unplugs as they are made, and vuv-emu sockets
// appearing or leaving in the socket folder, looked at every POLL_MS on the source's thread
// (which keeps the bus's socket list, so nobody else probes). A socket file whose process was
// killed stays behind; it counts as gone as soon as nobody answers on it, and a server that
// answers with another instance number than before is a removal and an arrival.
class VirtualHotplugSource : public HotplugSource {
public:
  static constexpr int POLL_MS = 100;

  explicit VirtualHotplugSource(std::shared_ptr<VirtualBus> bus);
  ~VirtualHotplugSource() override;
  bool start(Callback callback) override;
  void stop() override;

private:
  void run();
  void scan_sockets(std::vector<std::pair<uint32_t, DeviceRecord>>& events);

  std::shared_ptr<VirtualBus> bus_;
  Callback callback_;
  std::thread thread_;
  std::mutex mutex_;  // guards pending_ and stopping_
  std::condition_variable wake_;
  std::deque<std::pair<uint32_t, DeviceRecord>> pending_;
  bool stopping_ = false;
  struct Seen {
    std::string path;  // the interface path
    uint32_t instance = 0;
    bool operator==(const Seen&) const = default;
  };
  std::map<std::string, Seen> sockets_;  // live socket file -> what answered there (thread's)
};

}  // namespace usb
