#pragma once
// The device model behind the host's USB library: output reports of docs/usb-protocol.md are
// decoded into the model's calls and its reports go back as input reports. UsbDevice serves
// a host in this process (a VirtualBus) or in another (vuv-emu's socket server).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "model/device.h"
#include "usb/transport.h"
#include "usb/usb_environment.h"
#include "usb/virtual_bus.h"
#include "usb/virtual_device.h"

namespace emu {

class UsbDevice : public usb::VirtualDevice, private ReportSink {
public:
  explicit UsbDevice(std::unique_ptr<Device> model);
  ~UsbDevice() override;

  void on_open(usb::InputReportSink& host) override;
  // False for a report the model refuses (a failed call) or a malformed one.
  bool on_output_report(const usb::Report& report) override;
  void on_close() override;

  // Runs on the model's outbox thread when the scenario unplugs the device; set it before the
  // device is plugged. It must not destroy this object.
  void set_unplug_handler(std::function<void()> handler);

  Device& model() { return *model_; }

private:
  void deliver(const Report& report) override;
  void unplugged() override;

  std::unique_ptr<Device> model_;
  // Held while a report is handed to the host, so that once on_close has returned nothing
  // touches the host's sink any more (the host may destroy it then).
  std::mutex host_mutex_;
  usb::InputReportSink* host_ = nullptr;
  std::mutex handler_mutex_;  // guards unplug_handler_
  std::function<void()> unplug_handler_;
  // The piece being gathered from OTP data reports (device callbacks run one at a time).
  std::array<uint8_t, usb::OTP_PIECE_MAX> piece_{};
  size_t piece_have_ = 0;
};

// The device of a scenario: reads the scenario file (none: the default device) and opens the
// trace file (empty: no trace). Null with a reason in *error.
std::shared_ptr<UsbDevice> make_usb_device(const std::string& scenario_path, const std::string& trace_path,
                                           std::string* error);
// The same from a scenario already read.
std::shared_ptr<UsbDevice> make_usb_device(const Scenario& scenario, const std::string& trace_path,
                                           std::string* error);

// A virtual emulator plugged into a VirtualBus for as long as the object lives (vuv
// --virtual-emulator). With the scenario's refuse_open fault a stand-in for another program
// holds it from the start, so every open the host tries meets the sharing violation. Created
// and destroyed on one thread (the window's).
class PluggedEmulator {
public:
  static constexpr const char* DEFAULT_NAME = "local";

  static std::unique_ptr<PluggedEmulator> plug(const std::shared_ptr<usb::VirtualBus>& bus,
                                               const std::string& scenario_path, const std::string& trace_path,
                                               std::string* error, const std::string& name = DEFAULT_NAME);
  ~PluggedEmulator();
  PluggedEmulator(const PluggedEmulator&) = delete;
  PluggedEmulator& operator=(const PluggedEmulator&) = delete;

  Device& model() { return device_->model(); }

private:
  PluggedEmulator(std::shared_ptr<usb::VirtualBus> bus, std::string name, std::shared_ptr<UsbDevice> device);

  std::shared_ptr<usb::VirtualBus> bus_;
  std::string name_;
  std::shared_ptr<UsbDevice> device_;
  std::unique_ptr<usb::Transport> stand_in_;
};

// The host's plug for an in-process emulator with one scenario and trace file.
class EmulatorSocket : public usb::EmulatorPlug {
public:
  EmulatorSocket(std::shared_ptr<usb::VirtualBus> bus, std::string scenario_path, std::string trace_path);
  bool plug(std::string* error) override;
  void unplug() override { plugged_.reset(); }
  bool plugged() const override { return plugged_ != nullptr; }
  bool swap_chip() override;
  PluggedEmulator* emulator() { return plugged_.get(); }

private:
  std::shared_ptr<usb::VirtualBus> bus_;
  std::string scenario_path_;
  std::string trace_path_;
  std::unique_ptr<PluggedEmulator> plugged_;
};

}  // namespace emu
