#pragma once
// What the library stands on: a bus that lists devices and makes a transport for one of them,
// and the transport that carries 64-byte reports to and from that device.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/report.h"

namespace usb {

enum class ReadResult { Report, Timeout, Gone };

// One device's report pipe. Contract: open and close come from the thread that owns the
// library instance; write_report and read_report may run at the same time on two threads (one
// writer and one reader at a time); close may run while either is pending and makes both
// return promptly with failure; after close nothing is read or written again.
class Transport {
public:
  virtual ~Transport() = default;
  // 0, or a system error number (ERROR_SHARING_VIOLATION when another program holds the
  // device, ERROR_ACCESS_DENIED when this user may not open it).
  virtual int open() = 0;
  virtual void close() = 0;
  // True when the report went out whole.
  virtual bool write_report(const Report& report) = 0;
  // Waits at most timeout_ms for one input report.
  virtual ReadResult read_report(Report& report, int timeout_ms) = 0;
  // Whether the last write_report that failed did so because the device took no report in time
  // (a stopped device), not because it is gone or refused it.
  virtual bool write_timed_out() const { return false; }
  // A plain-words explanation of the last open failure for the user, or empty.
  virtual std::string failure_hint() const { return {}; }
};

struct DeviceInfo {
  std::string path;      // device-interface path, the form hot-plug records carry
  std::string locator;   // where the bus finds it (a device node, a socket file, a name)
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool held = false;     // known to be held by another program (a hint; open decides)
  std::string name{};    // what a user calls it, unique on its bus; empty: the instance's last part
  // The program holding it and its process, where the OS tells (empty, 0 where it does not).
  std::string holder{};
  int64_t holder_process = 0;
};

// The name a user gives an emulator: the one its bus gave it, else the last part of its
// instance (emu0, hidraw3).
std::string emulator_name(const DeviceInfo& info);

// A source of devices. Called from the library owner's thread.
class DeviceBus {
public:
  virtual ~DeviceBus() = default;
  // Devices with this vendor and product, in a stable order (by path).
  virtual std::vector<DeviceInfo> enumerate(uint16_t vid, uint16_t pid) = 0;
  virtual std::unique_ptr<Transport> make_transport(const DeviceInfo& device) = 0;
};

// Several buses seen as one: the list is theirs in turn, each transport made by the bus that
// listed the device.
class CompositeBus : public DeviceBus {
public:
  explicit CompositeBus(std::vector<std::shared_ptr<DeviceBus>> buses);
  std::vector<DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override;
  std::unique_ptr<Transport> make_transport(const DeviceInfo& device) override;

private:
  std::vector<std::shared_ptr<DeviceBus>> buses_;
};

}  // namespace usb
