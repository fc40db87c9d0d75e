// Real emulators on Windows through the system's own HID calls: SetupDi lists the HID class's
// device interfaces, HidD gives each one's vendor, product and serial number (its name, with
// its port in the device tree as the fallback: hid_device_names), and the transport reads and
// writes reports with overlapped ReadFile/WriteFile on a handle opened without sharing (so a
// second program gets the sharing-violation error). Why not hidapi here: docs/usb-protocol.md,
// "HID on Windows".

// The USB library's own ERROR_ constants come before windows.h, which defines them as macros
// of the same values.
#include "usb/hid_bus.h"
#include "usb/hid_system_win32.h"
#include "usb/report.h"

#include <windows.h>
// after windows.h
#include <setupapi.h>
#include <cfgmgr32.h>
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <system_error>

#include "platform/io_status.h"
#include "platform/system_error.h"
#include "platform/trace.h"
#include "platform/wide_text.h"

namespace usb {
namespace {

constexpr int WRITE_TIMEOUT_MS = 1000;

class HidTransport : public Transport {
public:
  HidTransport(std::string path, HidSystem& system) : path_(std::move(path)), system_(system) {
    read_op_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_op_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~HidTransport() override {
    close();
    CloseHandle(read_op_.hEvent);
    CloseHandle(write_op_.hEvent);
    CloseHandle(closed_event_);
  }

  int open() override {
    const HANDLE device = system_.open_device(platform::wide_text(path_));
    if (device == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      return fail(system_error_of(platform::io_status_from_win32_error(error)), error);
    }
    unsigned input = 0, output = 0;
    const bool described = system_.report_lengths(device, input, output);
    // The emulator's reports carry no number: a 0 byte ahead of 64 bytes, each way.
    if (!described || input != REPORT_SIZE + 1 || output != REPORT_SIZE + 1) {
      VUV_TRACE("%s: unexpected report lengths %u/%u\n", path_.c_str(), input, output);
      system_.close_device(device);
      return fail(ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED);
    }
    std::lock_guard lock(mutex_);
    device_ = device;
    closed_ = false;
    read_pending_ = false;
    hint_.clear();
    ResetEvent(closed_event_);
    return 0;
  }

  void close() override {
    std::unique_lock lock(mutex_);
    if (device_ == INVALID_HANDLE_VALUE) return;
    closed_ = true;
    SetEvent(closed_event_);
    system_.cancel(device_, nullptr);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
    // A reader that had entered but not yet called ReadFile issued its read after the cancel
    // above; nobody issues one any more, so this cancel reaches it and the wait ends.
    if (read_pending_) {
      DWORD ignored;
      system_.cancel(device_, &read_op_);
      system_.result(device_, &read_op_, &ignored, TRUE);
    }
    read_pending_ = false;
    system_.close_device(device_);
    device_ = INVALID_HANDLE_VALUE;
  }

  bool write_report(const Report& report) override {
    HANDLE device = enter();
    if (device == INVALID_HANDLE_VALUE) return false;
    uint8_t buffer[REPORT_SIZE + 1];
    buffer[0] = 0;
    std::memcpy(buffer + 1, report.data(), REPORT_SIZE);
    DWORD done = 0;
    ResetEvent(write_op_.hEvent);
    bool ok = system_.write(device, buffer, sizeof buffer, &done, &write_op_);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      HANDLE events[2] = {write_op_.hEvent, closed_event_};
      if (WaitForMultipleObjects(2, events, FALSE, WRITE_TIMEOUT_MS) != WAIT_OBJECT_0) system_.cancel(device, &write_op_);
      ok = system_.result(device, &write_op_, &done, TRUE);
    }
    leave();
    return ok && done == sizeof buffer;
  }

  // A read that times out stays pending, so an input report arriving later is not lost.
  ReadResult read_report(Report& report, int timeout_ms) override {
    HANDLE device = enter();
    if (device == INVALID_HANDLE_VALUE) return ReadResult::Gone;
    ReadResult result = ReadResult::Gone;
    DWORD done = 0;
    bool finished = false;
    if (!read_pending_) {
      ResetEvent(read_op_.hEvent);
      if (system_.read(device, read_buffer_, sizeof read_buffer_, &done, &read_op_)) finished = true;
      else if (GetLastError() == ERROR_IO_PENDING) read_pending_ = true;
    }
    if (read_pending_) {
      HANDLE events[2] = {read_op_.hEvent, closed_event_};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, DWORD(timeout_ms < 0 ? 0 : timeout_ms));
      if (woke == WAIT_TIMEOUT) {
        result = ReadResult::Timeout;
      } else if (woke == WAIT_OBJECT_0) {
        read_pending_ = false;
        finished = system_.result(device, &read_op_, &done, FALSE);
      }
    }
    if (finished && done > 1) {
      report.fill(0);
      std::memcpy(report.data(), read_buffer_ + 1, std::min<size_t>(done - 1, REPORT_SIZE));
      result = ReadResult::Report;
    } else if (finished) {
      result = ReadResult::Timeout;  // an empty report: nothing to hand on
    }
    leave();
    return result;
  }

  std::string failure_hint() const override { return hint_; }

private:
  int fail(int error, DWORD system_error) {
    hint_ = open_failure_reason(error, path_, platform::system_error_text(int(system_error)));
    return error;
  }
  HANDLE enter() {
    std::lock_guard lock(mutex_);
    if (closed_ || device_ == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    ++in_flight_;
    return device_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --in_flight_;
    idle_.notify_all();
  }

  std::string path_;
  HidSystem& system_;
  std::string hint_;  // the owner's: open and failure_hint come from its thread
  std::mutex mutex_;  // guards device_, closed_ and in_flight_
  std::condition_variable idle_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  bool closed_ = false;
  int in_flight_ = 0;
  HANDLE closed_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The reader's alone (one reader at a time), and the writer's alone.
  OVERLAPPED read_op_{};
  bool read_pending_ = false;
  uint8_t read_buffer_[REPORT_SIZE + 1] = {};
  OVERLAPPED write_op_{};
};

class Win32HidSystem : public HidSystem {
public:
  HANDLE open_device(const std::wstring& path) override {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }
  bool report_lengths(HANDLE device, unsigned& input, unsigned& output) override {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    HIDP_CAPS caps{};
    const bool described = HidD_GetPreparsedData(device, &preparsed) && HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    if (preparsed) HidD_FreePreparsedData(preparsed);
    input = caps.InputReportByteLength;
    output = caps.OutputReportByteLength;
    return described;
  }
  BOOL read(HANDLE device, void* buffer, DWORD size, DWORD* done, OVERLAPPED* op) override {
    return ReadFile(device, buffer, size, done, op);
  }
  BOOL write(HANDLE device, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* op) override {
    return WriteFile(device, buffer, size, done, op);
  }
  BOOL cancel(HANDLE device, OVERLAPPED* op) override { return CancelIoEx(device, op); }
  BOOL result(HANDLE device, OVERLAPPED* op, DWORD* done, BOOL wait) override {
    return GetOverlappedResult(device, op, done, wait);
  }
  void close_device(HANDLE device) override { CloseHandle(device); }
};

}  // namespace

HidSystem& win32_hid_system() {
  static Win32HidSystem system;
  return system;
}

std::unique_ptr<Transport> make_hid_transport(std::string path, HidSystem& system) {
  return std::make_unique<HidTransport>(std::move(path), system);
}

std::unique_ptr<Transport> HidBus::make_transport(const DeviceInfo& device) {
  return make_hid_transport(device.locator, win32_hid_system());
}

namespace {

// What the device says its serial number is: a USB string, at most 126 characters.
std::string serial_number(HANDLE device) {
  wchar_t text[127] = {};
  if (!HidD_GetSerialNumberString(device, text, sizeof text - sizeof text[0])) return {};
  return platform::utf8_text(std::wstring_view(text, wcsnlen(text, 126)));
}

std::string registry_text(DEVINST node, ULONG property) {
  wchar_t text[256] = {};
  ULONG size = sizeof text - sizeof text[0];
  if (CM_Get_DevNode_Registry_PropertyW(node, property, nullptr, text, &size, 0) != CR_SUCCESS) return {};
  return platform::utf8_text(std::wstring_view(text, wcsnlen(text, 255)));  // a list's first entry
}

// The port the device is plugged into. The HID collection's parent is the USB device, or for
// a device of several interfaces the interface, whose parent is the device: the first of
// them with a hub port ("Port_#0002.Hub_#0001") names it, else the nearest location path.
std::string port_location(DEVINST collection) {
  std::string path;
  DEVINST node = collection;
  for (int up = 0; up < 3 && CM_Get_Parent(&node, node, 0) == CR_SUCCESS; ++up) {
    std::string port = registry_text(node, CM_DRP_LOCATION_INFORMATION);
    if (port.starts_with("Port_#")) return port;
    if (path.empty()) path = registry_text(node, CM_DRP_LOCATION_PATHS);
  }
  return path;
}

}  // namespace

std::vector<HidNode> enumerate_hidraw_nodes(std::string* failure) {
  std::vector<HidNode> nodes;
  GUID hid_class;
  HidD_GetHidGuid(&hid_class);
  const HDEVINFO set = SetupDiGetClassDevsW(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    *failure = "SetupDiGetClassDevs, error " + std::to_string(GetLastError());
    return nodes;
  }
  SP_DEVICE_INTERFACE_DATA interface{sizeof interface};
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, &interface); ++index) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &interface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<uint8_t> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA collection{sizeof collection};
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface, detail, size, nullptr, &collection)) continue;
    // No access asked: the identity can be read even while another program holds the device.
    const HANDLE device = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
    if (device == INVALID_HANDLE_VALUE) continue;
    HIDD_ATTRIBUTES attributes{sizeof attributes};
    if (HidD_GetAttributes(device, &attributes)) {
      const std::string path = platform::utf8_text(detail->DevicePath);
      nodes.push_back({path, path, attributes.VendorID, attributes.ProductID, serial_number(device),
                       port_location(collection.DevInst)});
    }
    CloseHandle(device);
  }
  SetupDiDestroyDeviceInfoList(set);
  return nodes;
}

}  // namespace usb
