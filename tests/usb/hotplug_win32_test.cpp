// Windows' device notifications as the monitor's window receives them: each emulator's arrival
// and removal reaches the link as a record whose path is the one enumeration gives that
// emulator, in whatever case the system writes it, so that the link tells another emulator's
// coming and going from the removal of the one in use. Wine sends no notification of its own:
// the test sends the monitor's window what the system would.

#include <gtest/gtest.h>

// Before windows.h, whose macros would take the names of the system error numbers.
#include "usb/hid_bus.h"
#include "usb/hotplug.h"

#include <windows.h>
// after windows.h
#include <dbt.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Record = std::pair<uint32_t, std::string>;

LRESULT notify(HWND monitor, WPARAM event, const std::wstring& path) {
  // The record ends in its name: the structure holds its first character.
  std::vector<uint8_t> buffer(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * sizeof(wchar_t), 0);
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
  record->dbcc_size = DWORD(buffer.size());
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  std::copy(path.begin(), path.end(), record->dbcc_name);
  return SendMessageW(monitor, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
}

TEST(WindowsHotplug, EachEmulatorsNotificationNamesItAsEnumerationDoes) {
  const std::string first = "\\\\?\\hid#vid_03ec&pid_0206#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::string second = "\\\\?\\hid#vid_03ec&pid_0206#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  usb::HidBus bus([&](std::string*) {
    return std::vector<usb::HidNode>{{first, first, 0x03EC, 0x0206}, {second, second, 0x03EC, 0x0206}};
  });
  const std::vector<usb::DeviceInfo> listed = bus.enumerate(0x03EC, 0x0206);
  ASSERT_EQ(listed.size(), 2u);

  std::mutex mutex;
  std::vector<Record> records;
  usb::UdevHotplugSource source;
  ASSERT_TRUE(source.start([&](uint32_t event, const usb::DeviceRecord& record) {
    std::lock_guard lock(mutex);
    records.emplace_back(event, record.name);
  }));
  const HWND monitor = FindWindowExW(HWND_MESSAGE, nullptr, L"VuvDeviceMonitor", nullptr);
  ASSERT_NE(monitor, nullptr);
  // The system writes the paths in capitals, enumeration in small letters.
  EXPECT_EQ(notify(monitor, DBT_DEVICEARRIVAL, L"\\\\?\\HID#VID_03EC&PID_0206#7&2&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}"),
            TRUE);
  notify(monitor, DBT_DEVICEREMOVECOMPLETE, L"\\\\?\\HID#VID_03EC&PID_0206#7&2&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}");
  notify(monitor, DBT_DEVICEREMOVECOMPLETE, L"\\\\?\\hid#vid_03ec&pid_0206#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  notify(monitor, DBT_DEVICEARRIVAL, L"\\\\?\\USB#VID_03EC&PID_0206#5&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");  // no HID
  source.stop();

  // SendMessage returns once the monitor's window has handled the message.
  std::lock_guard lock(mutex);
  EXPECT_EQ(records, (std::vector<Record>{{usb::DEVICE_ARRIVAL, listed[1].path},
                                          {usb::DEVICE_REMOVE_COMPLETE, listed[1].path},
                                          {usb::DEVICE_REMOVE_COMPLETE, listed[0].path}}));
}

}  // namespace
