#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/device_lock.h"
#include "usb/hid_bus.h"

namespace {

TEST(HidBus, InterfacePathComesFromTheKernelDevicePath) {
  struct Case {
    const char* devpath;
    const char* path;  // nullptr: not a hidraw node we can name
  } cases[] = {
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:03EC:0206.0004/hidraw/hidraw3",
       "\\\\?\\HID#VID_03EC&PID_0206#0003&0004&hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"/devices/virtual/misc/uhid/0003:03ec:0206.001A/hidraw/hidraw12",
       "\\\\?\\HID#VID_03EC&PID_0206#0003&001A&hidraw12#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"/devices/pci0000:00/usb1/1-1/1-1:1.1/0005:046D:C52B.0007/hidraw/hidraw0",
       "\\\\?\\HID#VID_046D&PID_C52B#0005&0007&hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:03EC:0206.0004/input/input7", nullptr},
      {"/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:03EC:0206/hidraw/hidraw3", nullptr},
      {"/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:03XC:0206.0004/hidraw/hidraw3", nullptr},
      {"/devices/0003:03EC:0206.0004/hidraw/", nullptr},
      {"hidraw3", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devpath);
    std::optional<platform::HidInterfaceName> name = platform::hid_interface_name(c.devpath);
    ASSERT_EQ(name.has_value(), c.path != nullptr);
    if (name) {
      EXPECT_EQ(usb::hid_interface_path(*name), c.path);
    }
  }
}

TEST(HidBus, InterfacePathFromTheParentsHidIdWhenThePathNamesNoParent) {
  struct Case {
    const char* hid_id;
    const char* path;  // nullptr: no identity
  } cases[] = {
      {"0003:000003EC:00000206", "\\\\?\\HID#VID_03EC&PID_0206#0003&0&hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"0005:0000046d:0000c52b", "\\\\?\\HID#VID_046D&PID_C52B#0005&0&hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"0003:000003EC", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hid_id);
    std::optional<platform::HidInterfaceName> name = platform::hid_interface_name_of_id(c.hid_id, "hidraw3");
    ASSERT_EQ(name.has_value(), c.path != nullptr);
    if (name) {
      EXPECT_EQ(usb::hid_interface_path(*name), c.path);
    }
  }
}

TEST(HidBus, EnumerationKeepsOneEntryPerEmulatorNodeInPathOrder) {
  usb::HidBus bus([] {
    return std::vector<usb::HidNode>{
        {"/dev/hidraw5", "/devices/x/0003:03EC:0206.0009/hidraw/hidraw5", 0x03EC, 0x0206},
        {"/dev/hidraw1", "/devices/x/0003:046D:C52B.0001/hidraw/hidraw1", 0x046D, 0xC52B},
        {"/dev/hidraw2", "/devices/x/0003:03EC:0206.0002/hidraw/hidraw2", 0x03EC, 0x0206},
        {"/dev/hidraw2", "/devices/x/0003:03EC:0206.0002/hidraw/hidraw2", 0x03EC, 0x0206},  // a second usage
        {"/dev/hidraw7", "", 0x03EC, 0x0206},                                            // udev did not know it
        {"/dev/hidraw8", "", 0x03EC, 0x0207},
    };
  });
  std::vector<usb::DeviceInfo> devices = bus.enumerate(0x03EC, 0x0206);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].path, "\\\\?\\HID#VID_03EC&PID_0206#0003&0002&hidraw2#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(devices[0].locator, "/dev/hidraw2");
  EXPECT_EQ(devices[1].locator, "/dev/hidraw5");
  EXPECT_EQ(devices[2].path, "\\\\?\\HID#VID_03EC&PID_0206#hidraw7#{4d1e55b2-f16f-11cf-88cb-001111000030}");
}

TEST(HidBus, OpenReportsAMissingNodeAndALockedOne) {
  usb::HidBus bus([] { return std::vector<usb::HidNode>{}; });
  auto missing = bus.make_transport({"", "/dev/hidraw-none", 0x03EC, 0x0206, false});
  EXPECT_EQ(missing->open(), usb::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing->failure_hint(), "");

  // Another program's hold on the node is the advisory lock, whatever the node is.
  char name[] = "/tmp/vuv-hidraw-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto locked = bus.make_transport({"", name, 0x03EC, 0x0206, false});
  EXPECT_EQ(locked->open(), usb::ERROR_SHARING_VIOLATION);
  ::close(fd);
  ::unlink(name);

  const std::string hint = platform::device_access_hint("/dev/hidraw3");
  EXPECT_NE(hint.find("/dev/hidraw3"), std::string::npos);
  EXPECT_NE(hint.find("70-vuv.rules"), std::string::npos);
}

}  // namespace
