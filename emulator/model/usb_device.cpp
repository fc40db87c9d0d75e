/*
 * Translates between a device model and a USB host, and puts the pair on a virtual bus. An output
 * report is picked apart by its first byte and becomes a model call, whose result decides the
 * returned bool; the model's own reports go through deliver to the host that on_open set.
 * make_usb_device joins scenario, trace and model, PluggedEmulator keeps the result on a bus, and
 * EmulatorSocket creates and drops that on request.
 */
#include "model/usb_device.h"

#include <cstring>

namespace emu {

UsbDevice::UsbDevice(std::unique_ptr<Device> model) : model_(std::move(model)) { model_->set_report_sink(this); }

// Detaches first, because the mutexes are destroyed before model_ and a report arriving in between
// would lock a dead one.
UsbDevice::~UsbDevice() { model_->set_report_sink(nullptr); }

void UsbDevice::on_open(usb::InputReportSink& host) {
  {
    std::lock_guard lock(host_mutex_);
    host_ = &host;
  }
  piece_have_ = 0;
  // Called with host_ already set, so reports sent while opening arrive, and with the lock
  // released, since deliver takes the same mutex.
  model_->on_open();
}

void UsbDevice::on_close() {
  model_->on_close();
  // Waits for a report on its way to the host.
  std::lock_guard lock(host_mutex_);
  host_ = nullptr;
}

bool UsbDevice::on_output_report(const usb::Report& r) {
  switch (r[0]) {
    case usb::OUT_SET_LED: return model_->on_set_led(r[1], r[2]) == Device::CALL_OK;
    case usb::OUT_UART_CONFIG: return model_->on_uart_config(r[1]) == Device::CALL_OK;
    case usb::OUT_IAP:
      return model_->on_qen_iap(r[1], usb::le16(&r[2]), usb::le16(&r[4]), usb::le16(&r[6])) == Device::CALL_OK;
    case usb::OUT_QEN_WRITE:
      if (r[1] != 0 || r[2] < 1 || r[2] > usb::QEN_WRITE_MAX) return false;
      return model_->on_qen_write(&r[3], r[2]) == Device::CALL_OK;
    case usb::OUT_OTP_DATA: {
      const size_t m = r[1];
      const uint16_t offset = usb::le16(&r[2]);
      const size_t length = usb::le16(&r[4]);
      const size_t at = usb::le16(&r[6]);
      // Fragments come in order; anything else is a broken piece, which is dropped whole.
      if (at == 0) piece_have_ = 0;
      // A repeat or a gap fails the piece_have_ test, and the length limits keep the copy inside
      // piece_. With length 5, 3 bytes at 0 leave piece_have_ at 3; 2 bytes at 3 then make it 5
      // and the whole piece goes to the model.
      if (m < 1 || m > usb::OTP_FRAGMENT_MAX || length > usb::OTP_PIECE_MAX || at != piece_have_ || at + m > length) {
        piece_have_ = 0;
        return false;
      }
      std::memcpy(piece_.data() + at, &r[usb::OTP_HEADER_SIZE], m);
      piece_have_ = at + m;
      if (piece_have_ < length) return true;
      piece_have_ = 0;
      return model_->on_otp_send(offset, piece_.data(), int(length)) == Device::CALL_OK;
    }
    default: return true;  // not a report the emulator knows: ignored, as the firmware does
  }
}

void UsbDevice::set_unplug_handler(std::function<void()> handler) {
  std::lock_guard lock(handler_mutex_);
  unplug_handler_ = std::move(handler);
}

void UsbDevice::deliver(const Report& report) {
  std::lock_guard lock(host_mutex_);
  if (!host_) return;
  usb::Report r;
  // Copies r.size() bytes, so the model's Report must be at least that long.
  std::memcpy(r.data(), report.data(), r.size());
  host_->send_input(r);
}

void UsbDevice::unplugged() {
  std::function<void()> handler;
  {
    std::lock_guard lock(handler_mutex_);
    // The copy is called outside the lock, so a handler may itself call set_unplug_handler. One
    // copied just before the handler is cleared can still run afterwards.
    handler = unplug_handler_;
  }
  if (handler) handler();
}

std::shared_ptr<UsbDevice> make_usb_device(const Scenario& scenario, const std::string& trace_path,
                                           std::string* error) {
  std::shared_ptr<FileTraceSink> trace;
  if (!trace_path.empty()) {
    trace = std::make_shared<FileTraceSink>();
    if (!trace->open(trace_path, error)) return nullptr;
  }
  auto model = make_device(scenario, trace, error);
  if (!model) return nullptr;
  return std::make_shared<UsbDevice>(std::move(model));
}

std::shared_ptr<UsbDevice> make_usb_device(const std::string& scenario_path, const std::string& trace_path,
                                           std::string* error) {
  Scenario scenario;
  if (!scenario_path.empty() && !load_scenario(scenario_path, scenario, error)) return nullptr;
  return make_usb_device(scenario, trace_path, error);
}

PluggedEmulator::PluggedEmulator(std::shared_ptr<usb::VirtualBus> bus, std::string name,
                                 std::shared_ptr<UsbDevice> device)
    : bus_(std::move(bus)), name_(std::move(name)), device_(std::move(device)) {}

std::unique_ptr<PluggedEmulator> PluggedEmulator::plug(const std::shared_ptr<usb::VirtualBus>& bus,
                                                       const std::string& scenario_path,
                                                       const std::string& trace_path, std::string* error,
                                                       const std::string& name) {
  // Read here and not through the path overload, since refuse_open is needed again after plugging.
  Scenario scenario;
  if (!scenario_path.empty() && !load_scenario(scenario_path, scenario, error)) return nullptr;
  auto device = make_usb_device(scenario, trace_path, error);
  if (!device) return nullptr;
  device->model().set_name(name);
  std::unique_ptr<PluggedEmulator> plugged(new PluggedEmulator(bus, name, device));
  std::weak_ptr<usb::VirtualBus> weak_bus = bus;
  // Holds the bus weakly and the name by value, so the handler neither keeps the bus alive nor
  // needs the PluggedEmulator to exist.
  device->set_unplug_handler([weak_bus, name] {
    if (auto b = weak_bus.lock()) b->unplug(name);
  });
  bus->plug(name, device);
  if (scenario.refuse_open) {
    for (const usb::DeviceInfo& info : bus->local_devices())
      if (info.path == usb::local_device_path(name, info.vid, info.pid)) {
        plugged->stand_in_ = bus->make_transport(info);
        if (plugged->stand_in_) plugged->stand_in_->open();
      }
  }
  return plugged;
}

PluggedEmulator::~PluggedEmulator() {
  device_->set_unplug_handler(nullptr);
  if (stand_in_) stand_in_->close();
  bus_->unplug(name_);
}

EmulatorSocket::EmulatorSocket(std::shared_ptr<usb::VirtualBus> bus, std::string scenario_path, std::string trace_path)
    : bus_(std::move(bus)), scenario_path_(std::move(scenario_path)), trace_path_(std::move(trace_path)) {}

bool EmulatorSocket::swap_chip() {
  if (!plugged_) return false;
  plugged_->model().swap_chip();
  return true;
}

bool EmulatorSocket::plug(std::string* error) {
  // Being plugged already counts as success. After a failure plugged_ stays null, so the next call
  // reads the scenario afresh.
  if (!plugged_) plugged_ = PluggedEmulator::plug(bus_, scenario_path_, trace_path_, error);
  return plugged_ != nullptr;
}

}  // namespace emu
