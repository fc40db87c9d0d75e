#pragma once
// The face a virtual emulator shows the host: it receives output reports and sends input
// reports, the same 64-byte reports a real emulator exchanges (docs/usb-protocol.md). The same
// device serves a host in this process (VirtualPort) or in another (EmulatorSocketServer).

#include "usb/report.h"

namespace usb {

// Where a device sends its input reports. send_input is safe from any thread, also from
// inside the device's own callbacks; a report sent while no host holds the device is dropped.
class InputReportSink {
public:
  virtual ~InputReportSink() = default;
  virtual void send_input(const Report& report) = 0;
};

// Implemented by the device model. The callbacks of one device never run at the same time;
// they run on the host's sending thread (in process) or on the socket server's thread, so a
// device that models time answers later from a thread of its own rather than blocking here.
class VirtualDevice {
public:
  virtual ~VirtualDevice() = default;
  // A host took the device; host stays valid for the device's whole life.
  virtual void on_open(InputReportSink& host) { (void)host; }
  // One output report. Returning false refuses it: the host's call fails as a write to a
  // stalled device would (in process only; over a socket the report has already gone out).
  virtual bool on_output_report(const Report& report) = 0;
  // The host let go of the device or the device was unplugged.
  virtual void on_close() {}
};

}  // namespace usb
