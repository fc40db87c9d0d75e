/*
 * Watches udev for hidraw nodes on a thread of its own and turns an add or remove into a device
 * record named by the interface path built from the node's HID identity. start prepares the
 * monitor before the thread runs; the thread then sleeps in poll on the monitor and on an eventfd,
 * which stop writes to end it before joining. The callback runs on that thread.
 */
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/trace.h"
#include "usb/hid_bus.h"
#include "usb/hotplug.h"

namespace usb {

struct UdevHotplugSource::Impl {
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  int stop_fd = -1;
  std::thread thread;
  Callback callback;

  void run() {
    for (;;) {
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {udev_monitor_get_fd(monitor), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the monitor, so a stop wins over device events still queued.
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      udev_device* device = udev_monitor_receive_device(monitor);
      if (!device) continue;
      deliver(device);
      udev_device_unref(device);
    }
  }

  void deliver(udev_device* device) {
    const char* action = udev_device_get_action(device);
    const char* devpath = udev_device_get_devpath(device);
    if (!action || !devpath) return;
    uint32_t event;
    if (std::strcmp(action, "add") == 0) event = DEVICE_ARRIVAL;
    else if (std::strcmp(action, "remove") == 0) event = DEVICE_REMOVE_COMPLETE;
    else return;
    // The path comes with the event itself, so it still identifies the device on a remove, when
    // the parent's properties may be gone.
    std::optional<HidrawIdentity> id = parse_hidraw_devpath(devpath);
    if (!id) {
      // A node whose path does not name its HID parent: the parent's HID_ID
      // ("0003:000003EC:00000206") still gives the vendor and product while it exists.
      udev_device* parent = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
      const char* hid_id = parent ? udev_device_get_property_value(parent, "HID_ID") : nullptr;
      unsigned bus = 0, vid = 0, pid = 0;
      const char* sysname = udev_device_get_sysname(device);
      if (!hid_id || !sysname || std::sscanf(hid_id, "%x:%x:%x", &bus, &vid, &pid) != 3) {
        VUV_TRACE("hidraw event without a HID identity: %s\n", devpath);
        return;
      }
      id = HidrawIdentity{uint16_t(bus), uint16_t(vid), uint16_t(pid), "0", sysname};
    }
    callback(event, DeviceRecord{.name = hidraw_interface_path(*id)});
  }
};

UdevHotplugSource::UdevHotplugSource() : impl_(std::make_unique<Impl>()) {}

UdevHotplugSource::~UdevHotplugSource() {
  // The thread polls the monitor, so it must be joined before the monitor and its context are
  // released.
  stop();
  if (impl_->monitor) udev_monitor_unref(impl_->monitor);
  if (impl_->context) udev_unref(impl_->context);
}

bool UdevHotplugSource::start(Callback callback) {
  if (impl_->thread.joinable()) return false;
  if (!impl_->context) impl_->context = udev_new();
  if (impl_->context && !impl_->monitor) {
    impl_->monitor = udev_monitor_new_from_netlink(impl_->context, "udev");
    // libudev wants the filter in place before receiving is enabled. A monitor that fails either
    // step is dropped, so that a later start builds a new one.
    if (impl_->monitor &&
        (udev_monitor_filter_add_match_subsystem_devtype(impl_->monitor, "hidraw", nullptr) < 0 ||
         udev_monitor_enable_receiving(impl_->monitor) < 0)) {
      udev_monitor_unref(impl_->monitor);
      impl_->monitor = nullptr;
    }
  }
  if (!impl_->monitor) {
    VUV_TRACE("cannot watch hidraw devices through udev\n");
    return false;
  }
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stop_fd < 0) return false;
  // Stored before the thread exists, so the thread can read it without a lock.
  impl_->callback = std::move(callback);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return true;
}

void UdevHotplugSource::stop() {
  if (!impl_->thread.joinable()) return;
  const uint64_t one = 1;
  if (::write(impl_->stop_fd, &one, sizeof one) < 0) VUV_TRACE("cannot stop the udev watch\n");
  // The descriptor is closed only after the join, since the thread polls it until it returns.
  impl_->thread.join();
  ::close(impl_->stop_fd);
  impl_->stop_fd = -1;
}

}  // namespace usb
