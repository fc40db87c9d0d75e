/*
 * Checks how HID nodes become the emulator's device list, and how one of them is opened. The
 * platform functions read a system's device path into a HidInterfaceName, which
 * usb::hid_interface_path writes in the Windows form on either system. Each HidBus here is given a
 * function that stands for the system's listing; enumerate keeps the nodes with the wanted vendor
 * and product, orders them by interface path, drops repeats, names them and tells which are held.
 * A transport is opened by a device's locator, not by that path. The path and enumeration tests
 * differ between Windows and other systems, so a change to them needs a run on both.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "platform/device_lock.h"
#include "usb/hid_bus.h"

namespace {

// One input and the interface path expected from it. A null path means the parser must return no
// name at all, which is not the same as an empty one.
struct NameCase {
  const char* devpath;
  const char* path;  // nullptr: not a HID node we can name
};

void expect_interface_paths(std::initializer_list<NameCase> cases) {
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.devpath);
    std::optional<platform::HidInterfaceName> name = platform::hid_interface_name(c.devpath);
    // ASSERT leaves the helper on a mismatch, so the comparison below is never reached with a null
    // c.path. The cases after a failed one are then not run.
    ASSERT_EQ(name.has_value(), c.path != nullptr);
    if (name) {
      EXPECT_EQ(usb::hid_interface_path(*name), c.path);
    }
  }
}

#ifdef _WIN32
// Windows names a node by its interface path already; enumeration gives it in small letters,
// notifications often in capitals: both must name one device the same.
TEST(HidBus, InterfacePathIsTheWindowsPathInOneCase) {
  // Letters come out in capitals except in the class GUID, which comes out small: 7&2f1a3c becomes
  // 7&2F1A3C, while {4D1E55B2-...} becomes {4d1e55b2-...}. In the third case &MI_01&COL02 drops
  // out, leaving just vendor and product before the instance. The refused paths have, in turn, a
  // USB prefix, a digit that is not hexadecimal (03XC), an empty instance, no GUID, and nothing in
  // them.
  const char* EMULATOR = "\\\\?\\HID#VID_03EC&PID_0206#7&2F1A3C&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  expect_interface_paths({
      {"\\\\?\\hid#vid_03ec&pid_0206#7&2f1a3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", EMULATOR},
      {"\\\\?\\HID#VID_03EC&PID_0206#7&2F1A3C&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}", EMULATOR},
      {"\\\\?\\HID#VID_046D&PID_C52B&MI_01&COL02#8&1a&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "\\\\?\\HID#VID_046D&PID_C52B#8&1A&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"\\\\?\\USB#VID_03EC&PID_0206#5&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", nullptr},
      {"\\\\?\\HID#VID_03XC&PID_0206#7&1#{4d1e55b2-f16f-11cf-88cb-001111000030}", nullptr},
      {"\\\\?\\HID#VID_03EC&PID_0206##{4d1e55b2-f16f-11cf-88cb-001111000030}", nullptr},
      {"\\\\?\\HID#VID_03EC&PID_0206#7&1", nullptr},
      {"", nullptr},
  });
}

// The nodes are listed as second, mouse, first, first. The mouse is dropped for its ids, the
// repeat for its equal path, and 7&1 sorts before 7&2, which leaves first and then second.
TEST(HidBus, EnumerationKeepsOneEntryPerEmulatorInterfaceInPathOrder) {
  const std::string second = "\\\\?\\hid#vid_03ec&pid_0206#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::string first = "\\\\?\\hid#vid_03ec&pid_0206#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::string mouse = "\\\\?\\hid#vid_046d&pid_c52b#8&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  usb::HidBus bus([&](std::string*) {
    return std::vector<usb::HidNode>{
        {second, second, 0x03EC, 0x0206}, {mouse, mouse, 0x046D, 0xC52B}, {first, first, 0x03EC, 0x0206},
        {first, first, 0x03EC, 0x0206}};  // listed twice
  });
  std::vector<usb::DeviceInfo> devices = bus.enumerate(0x03EC, 0x0206);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].path, "\\\\?\\HID#VID_03EC&PID_0206#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(devices[0].locator, first) << "opened by the path the system gave";
  EXPECT_EQ(devices[1].locator, second);
  EXPECT_EQ(devices[0].name, "0000") << "neither serial number nor port: the instance's last part";
  // Both instances end in &0000, so the two devices would share a name. The one earlier in path
  // order keeps it bare and the next gets ~2.
  EXPECT_EQ(devices[1].name, "0000~2");
}

// Listed as c, a, b but returned as a, b, c, so this also shows that a name stays with its own
// device through the sort. Nodes a and b have both a serial number and a port, and the serial
// number wins; c has an empty serial number and falls back to its port.
TEST(HidBus, EnumerationNamesEachEmulatorBySerialNumberOrPort) {
  const std::string a = "\\\\?\\hid#vid_03ec&pid_0206#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::string b = "\\\\?\\hid#vid_03ec&pid_0206#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::string c = "\\\\?\\hid#vid_03ec&pid_0206#7&3&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  usb::HidBus bus([&](std::string*) {
    return std::vector<usb::HidNode>{{c, c, 0x03EC, 0x0206, "", "Port_#0004.Hub_#0001"},
                                     {a, a, 0x03EC, 0x0206, "E7705-0012", "Port_#0001.Hub_#0001"},
                                     {b, b, 0x03EC, 0x0206, "E7705-0013", "Port_#0002.Hub_#0001"}};
  });
  std::vector<usb::DeviceInfo> devices = bus.enumerate(0x03EC, 0x0206);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "E7705-0012");
  EXPECT_EQ(devices[1].name, "E7705-0013");
  EXPECT_EQ(devices[2].name, "Port_#0004.Hub_#0001");
}
#else
// The HID folder reads bus:vendor:product.instance, so 0003:03EC:0206.0004 with node hidraw3 gives
// VID_03EC&PID_0206 and the instance 0003&0004&hidraw3. Small hexadecimal digits come out as
// capitals. Refused are an input folder in place of hidraw, a missing .0004, a digit that is not
// hexadecimal, an empty node name, and a path without the HID folder.
TEST(HidBus, InterfacePathComesFromTheKernelDevicePath) {
  expect_interface_paths({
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
  });
}

// The id holds vendor and product in eight digits, cut to four in the path: 000003EC becomes 03EC.
// It carries no instance number, so 0 stands in that place, and the node's name still tells two
// devices of one kind apart. An id without its product part gives no name.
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

// Order follows the interface path, not the order of listing: 0003&0002&hidraw2 comes before
// 0003&0009&hidraw5. The repeated hidraw2 is dropped, and hidraw8 goes because its product is
// 0207.
TEST(HidBus, EnumerationKeepsOneEntryPerEmulatorNodeInPathOrder) {
  usb::HidBus bus([](std::string*) {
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
  // With no device path the node is kept, under an instance made of its name alone. It sorts last
  // because the character 0 comes before h.
  EXPECT_EQ(devices[2].path, "\\\\?\\HID#VID_03EC&PID_0206#hidraw7#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(devices[0].name, "hidraw2");
  EXPECT_EQ(devices[2].name, "hidraw7");
}

// Plain files serve as nodes, since the lock is all that matters here. Their device paths are
// empty, so the two are ordered by node name and the locked one is devices[1].
TEST(HidBus, ALockedNodeIsListedHeldWithItsHolder) {
  const std::string dir = test_support::make_temp_dir("vuv-hidraw-");
  const std::string free_node = dir + "/hidraw1", locked_node = dir + "/hidraw2";
  std::ofstream(free_node) << "node";
  std::ofstream(locked_node) << "node";
  usb::HidBus bus([&](std::string*) {
    return std::vector<usb::HidNode>{{free_node, "", 0x03EC, 0x0206}, {locked_node, "", 0x03EC, 0x0206}};
  });
  platform::DeviceLock other;
  // The lock is taken in this same process through a separate DeviceLock. Enumeration must
  // therefore notice a hold even when the holder is its own process, and the holder's id expected
  // below is this program's.
  ASSERT_EQ(other.take(locked_node), platform::IoStatus::Ok);
  std::vector<usb::DeviceInfo> devices = bus.enumerate(0x03EC, 0x0206);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0].held);
  EXPECT_EQ(devices[0].holder_process, 0);
  EXPECT_TRUE(devices[1].held);
  EXPECT_EQ(devices[1].holder_process, test_support::process_id());
  EXPECT_FALSE(devices[1].holder.empty()) << "this test program's name";
  other.release();
  // Each enumeration looks at the lock afresh; a held flag remembered from the call before would
  // fail here.
  EXPECT_FALSE(bus.enumerate(0x03EC, 0x0206)[1].held);
  std::filesystem::remove_all(dir);
}

// A small sysfs of the shapes the kernel gives: the USB device's folder is named by its port
// path, its "serial" attribute is there only when the device has a serial number.
TEST(HidBus, AUsbNodeIsIdentifiedBySerialNumberAndPortPathFromSysfs) {
  // This folder takes the place of the sysfs root, so a kernel path such as /devices/... is looked
  // up beneath it and the real system is not touched.
  const std::string sysfs = test_support::make_temp_dir("vuv-sysfs-");
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1";
  // The port is the name of the USB device's folder nearest the node: 1-4.3, not the hub 1-4 above
  // it, nor the interface folder 1-4.3:1.0 below it. A closing newline is cut from the serial
  // number while the space inside "B 7" stays. A missing serial file leaves the serial number
  // empty but still gives an identity; without a USB device folder in the path there is none.
  struct Case {
    const char* what;
    std::string device;    // the USB device's folder, given a serial file when serial is set
    const char* serial;    // the file's content; nullptr: no file
    std::string devpath;   // the hidraw node's
    std::optional<platform::HidUsbIdentity> identity;
  } cases[] = {
      {"a serial number", usb + "/1-2", "A100\n", usb + "/1-2/1-2:1.0/0003:03EC:0206.0004/hidraw/hidraw3",
       platform::HidUsbIdentity{"A100", "1-2"}},
      {"behind a hub, no serial number", usb + "/1-4/1-4.3", nullptr,
       usb + "/1-4/1-4.3/1-4.3:1.0/0003:03EC:0206.0005/hidraw/hidraw4", platform::HidUsbIdentity{"", "1-4.3"}},
      {"a serial number without a newline", usb + "/1-5", "B 7", usb + "/1-5/1-5:1.1/0003:03EC:0206.0006/hidraw/hidraw5",
       platform::HidUsbIdentity{"B 7", "1-5"}},
      {"an overlong file is cut", usb + "/1-6", nullptr, usb + "/1-6/1-6:1.0/0003:03EC:0206.0007/hidraw/hidraw6",
       platform::HidUsbIdentity{std::string(255, 'x'), "1-6"}},
      {"not on USB (a virtual HID device)", "", nullptr, "/devices/virtual/misc/uhid/0003:03EC:0206.0008/hidraw/hidraw7",
       std::nullopt},
      {"a root hub is no device", "", nullptr, usb + "/0003:03EC:0206.0009/hidraw/hidraw8", std::nullopt},
      {"no device path", "", nullptr, "", std::nullopt},
  };
  // Written ahead of the loop because the table's serial is null for this case, which keeps the
  // loop from replacing the file. Of its 4000 characters, 255 are expected back.
  std::filesystem::create_directories(sysfs + usb + "/1-6");
  std::ofstream(sysfs + usb + "/1-6/serial") << std::string(4000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.device.empty()) std::filesystem::create_directories(sysfs + c.device);
    if (c.serial) std::ofstream(sysfs + c.device + "/serial") << c.serial;
    const std::optional<platform::HidUsbIdentity> identity = platform::hid_usb_identity(c.devpath, sysfs);
    // Must stop the test on a mismatch: c.identity is dereferenced below and is empty in the last
    // three cases.
    ASSERT_EQ(identity.has_value(), c.identity.has_value());
    if (identity) {
      EXPECT_EQ(identity->serial, c.identity->serial);
      EXPECT_EQ(identity->port, c.identity->port);
    }
  }
  std::filesystem::remove_all(sysfs);
}

#endif

// names[i] belongs to devices[i], and the order of the list decides who keeps a bare name. Two
// devices with serial number 0001 get their port added after an @; without ports the later ones
// become 0001~2 and 0001~3. Uniqueness holds across kinds too: a serial number equal to an earlier
// device's port gets ~2. Text that is only spaces and control characters counts as empty, and what
// remains of "  B 7\n" is "B 7".
TEST(HidBus, DevicesAreNamedBySerialElsePortElseInstanceAndNamesStayUnique) {
  struct Case {
    const char* what;
    std::vector<usb::HidNameSource> devices;
    std::vector<std::string> names;
  } cases[] = {
      {"serial numbers", {{"A100", "Port_#0001.Hub_#0001", "0000"}, {"A101", "Port_#0002.Hub_#0001", "0000"}}, {"A100", "A101"}},
      {"no serial: the port", {{"", "Port_#0001.Hub_#0001", "0000"}, {"", "Port_#0002.Hub_#0001", "0000"}},
       {"Port_#0001.Hub_#0001", "Port_#0002.Hub_#0001"}},
      {"neither: the instance's last part", {{"", "", "hidraw3"}, {"", "", "hidraw5"}}, {"hidraw3", "hidraw5"}},
      {"one serial on two devices", {{"0001", "Port_#0001.Hub_#0001", "0000"}, {"0001", "Port_#0003.Hub_#0002", "0000"}},
       {"0001@Port_#0001.Hub_#0001", "0001@Port_#0003.Hub_#0002"}},
      {"one serial, no location", {{"0001", "", "0000"}, {"0001", "", "0000"}, {"0001", "", "0000"}},
       {"0001", "0001~2", "0001~3"}},
      {"a serial that is another's port", {{"", "Port_#0001.Hub_#0001", "0000"}, {"Port_#0001.Hub_#0001", "", "0000"}},
       {"Port_#0001.Hub_#0001", "Port_#0001.Hub_#0001~2"}},
      {"control characters and spaces are no name", {{" \t\x1b\x07 ", "Port_#0004.Hub_#0001", "0000"}, {"  B 7\n", "", "0000"}},
       {"Port_#0004.Hub_#0001", "B 7"}},
      {"nothing listed", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(usb::hid_device_names(c.devices), c.names);
  }
}

TEST(HidBus, ASystemThatCannotListHidDevicesIsToldOnceUntilItCanAgain) {
  bool broken = true;
  std::vector<std::string> notices;
  usb::HidBus bus([&](std::string* failure) {
    // The failure text is what marks a listing as failed. An empty list without it is a good
    // answer, as on a computer with no HID device.
    if (broken) *failure = "hid_init";
    return std::vector<usb::HidNode>{};
  });
  bus.set_notice([&](const std::string& why) { notices.push_back(why); });
  EXPECT_TRUE(bus.enumerate(0x03EC, 0x0206).empty());
  bus.enumerate(0x03EC, 0x0206);
  EXPECT_EQ(notices, std::vector<std::string>{"hid_init"}) << "each count and plug event lists again";
  // One good listing arms the notice again. Of the three failed calls the first and the last are
  // told, which makes the two notices expected at the end.
  broken = false;
  bus.enumerate(0x03EC, 0x0206);
  broken = true;
  bus.enumerate(0x03EC, 0x0206);
  EXPECT_EQ(notices.size(), 2u);
}

TEST(HidBus, OpenReportsAMissingNodeAndALockedOne) {
  usb::HidBus bus([](std::string*) { return std::vector<usb::HidNode>{}; });
  // The bus lists nothing, yet a transport can be made from a hand-filled device: a node may
  // vanish after it was listed, and that shows only at open.
  auto missing = bus.make_transport({"", "/dev/hidraw-none", 0x03EC, 0x0206, false});
  EXPECT_EQ(missing->open(), usb::ERROR_FILE_NOT_FOUND);
  EXPECT_NE(missing->failure_hint().find("went away"), std::string::npos) << missing->failure_hint();

  // Another program's hold on the node (the advisory lock on POSIX, an open without sharing on
  // Windows), whatever the node is.
  const std::string dir = test_support::make_temp_dir("vuv-hidraw-");
  const std::string name = dir + "/hidraw9";
  std::ofstream(name) << "node";
  {
    // This scope destroys the transport and the lock before the folder is removed, as Windows does
    // not delete a file that is held open without sharing.
    platform::DeviceLock other;
    ASSERT_EQ(other.take(name), platform::IoStatus::Ok);
    auto locked = bus.make_transport({"", name, 0x03EC, 0x0206, false});
    EXPECT_EQ(locked->open(), usb::ERROR_SHARING_VIOLATION);
    EXPECT_NE(locked->failure_hint().find("(in use)"), std::string::npos) << locked->failure_hint();
  }
  std::filesystem::remove_all(dir);

  // The hint is built from the path alone; no such node has to exist.
  const std::string hint = platform::device_access_hint("/dev/hidraw3");
  EXPECT_NE(hint.find("/dev/hidraw3"), std::string::npos);
#ifndef _WIN32
  EXPECT_NE(hint.find("70-vuv.rules"), std::string::npos);
#endif
}

}  // namespace
