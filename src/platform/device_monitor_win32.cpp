// The device monitor on Windows: device-interface notifications for the HID class, received
// by a message-only window on the monitor's own thread.

#include <windows.h>
// after windows.h
#include <dbt.h>

#include <future>
#include <thread>

#include "platform/device_monitor.h"
#include "platform/trace.h"
#include "platform/wide_text.h"

namespace platform {

namespace {
// The HID device-interface class ({4d1e55b2-f16f-11cf-88cb-001111000030}).
constexpr GUID HID_INTERFACE_CLASS = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}  // namespace

// The callback is written before the thread starts and thread_id before start returns, so neither
// needs a lock.
struct DeviceMonitor::Impl {
  std::thread thread;
  DWORD thread_id = 0;
  Callback callback;

  // Runs on the monitor's thread, called from inside its message loop. The window's user data is
  // null until run sets it, hence the test of impl. The device type is checked before the cast
  // because other kinds of record share just the header.
  static LRESULT CALLBACK window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_DEVICECHANGE && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
      const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
      auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (impl && header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
        impl->deliver(wparam == DBT_DEVICEARRIVAL, reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header));
      return TRUE;
    }
    return DefWindowProcW(window, msg, wparam, lparam);
  }

  // The interface path serves as devnode on arrival and removal alike, in the case Windows sent
  // it. The name's instance is in capitals: "...#7&2f1a3c&0&0000#{...}" gives "7&2F1A3C&0&0000".
  void deliver(bool added, const DEV_BROADCAST_DEVICEINTERFACE_W* record) {
    const std::string path = utf8_text(record->dbcc_name);
    std::optional<HidInterfaceName> name = hid_interface_name(path);
    if (!name) {
      VUV_TRACE("HID notification without a HID identity: %s\n", path.c_str());
      return;
    }
    callback(DeviceEvent{added, path, std::move(*name)});
  }

  // started lives on start's stack, which waits for the value; each path sets it once and must not
  // touch it afterwards.
  void run(std::promise<bool>& started) {
    const wchar_t* class_name = L"VuvDeviceMonitor";
    WNDCLASSEXW window_class{sizeof window_class};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name;
    RegisterClassExW(&window_class);  // fails harmlessly when a monitor registered it before
    HWND window = CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
    HDEVNOTIFY notify = nullptr;
    if (window) {
      // Set before registering, so the first notification already finds its Impl.
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = HID_INTERFACE_CLASS;
      // A message-only window gets no broadcasts, so device changes reach it through this
      // registration.
      notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    // Covers a failed window as well as a failed registration. The window is destroyed here
    // because Windows lets just the creating thread do it.
    if (!notify) {
      VUV_TRACE("cannot register for HID device notifications (error %lu)\n", GetLastError());
      if (window) DestroyWindow(window);
      started.set_value(false);
      return;
    }
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists before start returns
    started.set_value(true);
    // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop and lead to the
    // cleanup.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnregisterDeviceNotification(notify);
    DestroyWindow(window);
  }
};

DeviceMonitor::DeviceMonitor() : impl_(std::make_unique<Impl>()) {}

DeviceMonitor::~DeviceMonitor() { stop(); }

bool DeviceMonitor::start(Callback callback) {
  if (impl_->thread.joinable()) return false;
  impl_->callback = std::move(callback);
  std::promise<bool> started;
  std::future<bool> result = started.get_future();
  impl_->thread = std::thread([impl = impl_.get(), &started] {
    impl->thread_id = GetCurrentThreadId();
    impl->run(started);
  });
  // Blocks until run has registered or given up. After a failure the join leaves the thread
  // unjoinable, so start may be called again.
  if (result.get()) return true;
  impl_->thread.join();
  return false;
}

void DeviceMonitor::stop() {
  if (!impl_->thread.joinable()) return;
  // Posted to the thread, not the window, so GetMessageW sees it directly. A callback in progress
  // finishes first, and the join waits for it.
  PostThreadMessageW(impl_->thread_id, WM_QUIT, 0, 0);
  impl_->thread.join();
}

}  // namespace platform
