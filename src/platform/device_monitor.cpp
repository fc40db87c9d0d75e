/*
 * Turns udev events for hidraw nodes into DeviceEvents on a dedicated thread. start builds the
 * udev context and monitor once, then spawns a thread that sleeps in poll on the monitor's socket
 * and an eventfd. stop writes the eventfd and joins. The context and monitor outlive stop and
 * serve the next start; the eventfd and thread belong to one run.
 */
#include "platform/device_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/trace.h"

namespace platform {

struct DeviceMonitor::Impl {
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
      // Tested before the monitor, so device events still queued when stop is called are not
      // delivered in this run.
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
    DeviceEvent event;
    // Other udev actions, such as "change" or "bind", are dropped.
    if (std::strcmp(action, "add") == 0) event.added = true;
    else if (std::strcmp(action, "remove") == 0) event.added = false;
    else return;
    std::optional<HidInterfaceName> name = hid_interface_name(devpath);
    if (!name) {
      // A node whose path does not name its HID parent: the parent's HID_ID still gives the
      // vendor and product while it exists.
      udev_device* parent = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
      // The parent and these strings belong to device, so they need no release but die with run's
      // unref. HID_ID "0003:000003EC:00000206" on hidraw3 gives vendor 03EC, product 0206 and
      // instance "0003&0&hidraw3".
      const char* hid_id = parent ? udev_device_get_property_value(parent, "HID_ID") : nullptr;
      const char* sysname = udev_device_get_sysname(device);
      if (hid_id && sysname) name = hid_interface_name_of_id(hid_id, sysname);
      if (!name) {
        VUV_TRACE("hidraw event without a HID identity: %s\n", devpath);
        return;
      }
    }
    if (const char* devnode = udev_device_get_devnode(device)) event.devnode = devnode;
    event.name = std::move(*name);
    callback(event);
  }
};

DeviceMonitor::DeviceMonitor() : impl_(std::make_unique<Impl>()) {}

DeviceMonitor::~DeviceMonitor() {
  // The thread uses the monitor, so it must be joined before the unref.
  stop();
  if (impl_->monitor) udev_monitor_unref(impl_->monitor);
  if (impl_->context) udev_unref(impl_->context);
}

bool DeviceMonitor::start(Callback callback) {
  if (impl_->thread.joinable()) return false;
  if (!impl_->context) impl_->context = udev_new();
  if (impl_->context && !impl_->monitor) {
    impl_->monitor = udev_monitor_new_from_netlink(impl_->context, "udev");
    // The filter goes in before receiving begins. On failure the monitor is dropped, so a later
    // start tries afresh.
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
  // Stored before the thread exists, so the thread reads it without a lock.
  impl_->callback = std::move(callback);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return true;
}

void DeviceMonitor::stop() {
  if (!impl_->thread.joinable()) return;
  const uint64_t one = 1;
  if (::write(impl_->stop_fd, &one, sizeof one) < 0) VUV_TRACE("cannot stop the udev watch\n");
  // Joined before the eventfd is closed, since the thread polls it until it returns.
  impl_->thread.join();
  ::close(impl_->stop_fd);
  impl_->stop_fd = -1;
}

}  // namespace platform
