#include "usb/hotplug.h"

#include "usb/hid_bus.h"
#include "usb/virtual_bus.h"

namespace usb {

CompositeHotplugSource::CompositeHotplugSource(std::vector<std::unique_ptr<HotplugSource>> sources)
    : sources_(std::move(sources)) {}

CompositeHotplugSource::~CompositeHotplugSource() { stop(); }

bool CompositeHotplugSource::start(Callback callback) {
  // Sources run on threads of their own; one at a time into the shared callback.
  auto serial = std::make_shared<std::mutex>();
  auto shared = [serial, callback](uint32_t event, const DeviceRecord& record) {
    std::lock_guard lock(*serial);
    callback(event, record);
  };
  bool all = true;
  for (auto& source : sources_) all = source->start(shared) && all;
  return all;
}

void CompositeHotplugSource::stop() {
  for (auto& source : sources_) source->stop();
}

bool UdevHotplugSource::start(Callback callback) {
  return monitor_.start([callback = std::move(callback)](const platform::DeviceEvent& event) {
    callback(event.added ? DEVICE_ARRIVAL : DEVICE_REMOVE_COMPLETE, DeviceRecord{.name = hid_interface_path(event.name)});
  });
}

VirtualHotplugSource::VirtualHotplugSource(std::shared_ptr<VirtualBus> bus) : bus_(std::move(bus)) {}

VirtualHotplugSource::~VirtualHotplugSource() { stop(); }

bool VirtualHotplugSource::start(Callback callback) {
  if (thread_.joinable()) return false;
  callback_ = std::move(callback);
  stopping_ = false;
  sockets_.clear();
  for (const DeviceInfo& device : bus_->socket_devices()) sockets_[device.locator] = device.path;
  bus_->set_listener([this](bool arrived, const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    pending_.emplace_back(arrived ? DEVICE_ARRIVAL : DEVICE_REMOVE_COMPLETE, DeviceRecord{.name = device.path});
    wake_.notify_all();
  });
  thread_ = std::thread([this] { run(); });
  return true;
}

void VirtualHotplugSource::stop() {
  if (!thread_.joinable()) return;
  bus_->set_listener(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
  pending_.clear();
}

void VirtualHotplugSource::run() {
  auto next_scan = std::chrono::steady_clock::now() + std::chrono::milliseconds(POLL_MS);
  for (;;) {
    std::vector<std::pair<uint32_t, DeviceRecord>> events;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next_scan, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      events.assign(pending_.begin(), pending_.end());
      pending_.clear();
    }
    if (std::chrono::steady_clock::now() >= next_scan) {
      scan_sockets(events);
      next_scan = std::chrono::steady_clock::now() + std::chrono::milliseconds(POLL_MS);
    }
    for (auto& [event, record] : events) callback_(event, record);
  }
}

void VirtualHotplugSource::scan_sockets(std::vector<std::pair<uint32_t, DeviceRecord>>& events) {
  std::map<std::string, std::string> now;
  for (const DeviceInfo& device : bus_->socket_devices()) now[device.locator] = device.path;
  for (auto& [file, path] : sockets_) {
    auto it = now.find(file);
    if (it == now.end() || it->second != path) events.emplace_back(DEVICE_REMOVE_COMPLETE, DeviceRecord{.name = path});
  }
  for (auto& [file, path] : now) {
    auto it = sockets_.find(file);
    if (it == sockets_.end() || it->second != path) events.emplace_back(DEVICE_ARRIVAL, DeviceRecord{.name = path});
  }
  sockets_ = std::move(now);
}

}  // namespace usb
