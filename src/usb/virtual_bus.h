#pragma once
// The virtual device bus: emulators in this process (plugged and unplugged by a call) and
// vuv-emu processes (one socket file each in the runtime folder), listed and opened like HID
// devices and carrying the same reports.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "usb/transport.h"
#include "usb/virtual_device.h"

namespace usb {

// The in-process wire to one virtual device; at most one host holds it at a time. Hosts use
// it through VirtualBus transports; the device sends through it as its InputReportSink.
// mutex_ guards the holder, the session and the input queue; device_mutex_ keeps the device's
// callbacks one at a time.
class VirtualPort : public InputReportSink {
public:
  static constexpr size_t INPUT_QUEUE_MAX = 1024;

  explicit VirtualPort(std::shared_ptr<VirtualDevice> device);
  void send_input(const Report& report) override;

  // Host side. acquire gives a session number, or 0 with the system error in `error`.
  uint64_t acquire(int& error);
  void release(uint64_t session);
  bool write(uint64_t session, const Report& report);
  ReadResult read(uint64_t session, Report& report, int timeout_ms);
  // Unplugging ends the holder's session (its reads report the device gone).
  void set_plugged(bool plugged);
  bool held();

private:
  std::shared_ptr<VirtualDevice> device_;
  std::mutex device_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Report> input_;
  uint64_t session_ = 0;  // the holder's session; 0 when nobody holds the device
  uint64_t last_session_ = 0;
  bool plugged_ = true;
};

class VirtualBus : public DeviceBus {
public:
  // Called (on the plugging thread) for every in-process plug and unplug.
  using Listener = std::function<void(bool arrived, const DeviceInfo& device)>;

  // socket_dir: the folder of vuv-emu sockets; empty for in-process devices only.
  explicit VirtualBus(std::string socket_dir);

  std::vector<DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override;
  std::unique_ptr<Transport> make_transport(const DeviceInfo& device) override;

  // In-process devices, by a name unique on this bus.
  void plug(const std::string& name, std::shared_ptr<VirtualDevice> device, uint16_t vid = EMULATOR_VID,
            uint16_t pid = EMULATOR_PID);
  void unplug(const std::string& name);

  // Devices of any vendor: the in-process ones and the live sockets. While a watcher keeps
  // the socket list (VirtualHotplugSource), socket_devices() gives its last scan and never
  // probes on the caller's thread (at the watcher's start it waits for its first scan, at
  // most FIRST_SCAN_WAIT_MS); otherwise it scans.
  std::vector<DeviceInfo> local_devices();
  std::vector<DeviceInfo> socket_devices();
  const std::string& socket_dir() const { return socket_dir_; }

  // One listener (the hot-plug source); nullptr removes it.
  void set_listener(Listener listener);

  // Told one line when the socket folder or a socket in it is refused (not this user's
  // alone, or served by another user's process), once for as long as the refusal lasts. Runs
  // on the scanning thread.
  using Notice = std::function<void(const std::string& line)>;
  void set_notice(Notice notice);

  // A socket device and the instance number of the server behind it.
  struct SocketDevice {
    DeviceInfo info;
    uint32_t instance = 0;
  };
  static constexpr size_t PROBES_AT_ONCE = 256;  // sockets open at once while probing
  static constexpr int FIRST_SCAN_WAIT_MS = 3000;
  struct SocketScan {
    std::vector<SocketDevice> devices;  // this user's devices that answered, by path
    std::set<std::string> refusals;     // log lines for what was refused
  };
  // Probes every socket file of a private socket folder at once. Safe from any thread.
  SocketScan scan_sockets();
  // Tells the notice the refusals it has not heard of while they last. The notice may wait
  // for the window, so a watcher publishes its scan first.
  void tell_refusals(std::set<std::string> refusals);
  // The watcher's side: it starts and ends watching and publishes each scan.
  void watch_sockets(bool watching);
  void publish_sockets(std::vector<DeviceInfo> devices);

private:
  struct Local {
    DeviceInfo info;
    std::shared_ptr<VirtualPort> port;
  };
  std::string socket_dir_;
  std::mutex mutex_;  // guards locals_
  std::map<std::string, Local> locals_;
  std::mutex listener_mutex_;  // held while the listener runs, so none runs after it is removed
  Listener listener_;

  std::mutex notice_mutex_;  // guards notice_ and refused_
  Notice notice_;
  std::set<std::string> refused_;  // the last scan's refusals, already told

  std::mutex watch_mutex_;  // guards what follows
  std::condition_variable watch_changed_;
  bool watching_ = false;
  bool published_ = false;
  std::vector<DeviceInfo> watched_;
};

// The interface-path instance of a device on this bus.
std::string local_device_path(const std::string& name, uint16_t vid, uint16_t pid);
std::string socket_device_path(const std::string& name, uint16_t vid, uint16_t pid);

}  // namespace usb
