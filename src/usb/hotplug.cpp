/*
 * Turns device changes from several places into arrival and removal records for one callback. The
 * composite passes a shared, locked callback to its sources; the udev source translates monitor
 * events directly. The virtual source merges two streams on its own thread: plugs queued by the
 * bus listener, and differences between successive socket scans.
 */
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
  // Each copy of this lambda shares ownership of the mutex, so it lives as long as a source still
  // holds its callback.
  auto shared = [serial, callback](uint32_t event, const DeviceRecord& record) {
    std::lock_guard lock(*serial);
    callback(event, record);
  };
  bool all = true;
  // start stands left of &&, so a failed source does not keep the later ones from being started.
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
  bus_->watch_sockets(true);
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
  // The listener goes first, so no more plugs are queued for a thread about to end. The join waits
  // for a callback in progress, so stop must not be called from that callback.
  bus_->set_listener(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
  bus_->watch_sockets(false);
  pending_.clear();
}

void VirtualHotplugSource::run() {
  // The first scan is what was there before the start: published, not reported.
  std::vector<std::pair<uint32_t, DeviceRecord>> ignored;
  scan_sockets(ignored);
  auto next_scan = std::chrono::steady_clock::now() + std::chrono::milliseconds(POLL_MS);
  for (;;) {
    std::vector<std::pair<uint32_t, DeviceRecord>> events;
    {
      std::unique_lock lock(mutex_);
      // A queued plug ends the wait early but leaves next_scan alone, so frequent plugs do not put
      // off the socket scan.
      wake_.wait_until(lock, next_scan, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      // Taken out under the lock and handed on after it is released, so the listener can queue
      // more while a callback runs.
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
  // A socket is the same device while its file, path and server instance stay; a server
  // restarted between two scans is a removal and an arrival.
  std::map<std::string, Seen> now;
  std::vector<DeviceInfo> devices;
  VirtualBus::SocketScan scan = bus_->scan_sockets();
  for (VirtualBus::SocketDevice& found : scan.devices) {
    now[found.info.locator] = {found.info.path, found.instance};
    devices.push_back(std::move(found.info));
  }
  // Removals are collected before arrivals: a file whose instance goes from 7 to 9 is reported
  // gone under its old path, then arrived under its new one.
  for (auto& [file, seen] : sockets_) {
    auto it = now.find(file);
    if (it == now.end() || it->second != seen) events.emplace_back(DEVICE_REMOVE_COMPLETE, DeviceRecord{.name = seen.path});
  }
  for (auto& [file, seen] : now) {
    auto it = sockets_.find(file);
    if (it == sockets_.end() || it->second != seen) events.emplace_back(DEVICE_ARRIVAL, DeviceRecord{.name = seen.path});
  }
  sockets_ = std::move(now);
  // Published before the events are handed on, so a handler that counts devices finds them.
  bus_->publish_sockets(std::move(devices));
  bus_->tell_refusals(std::move(scan.refusals));
}

}  // namespace usb
