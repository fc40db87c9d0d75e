#pragma once
// The few system calls the Windows HID transport makes on its device handle, behind an
// interface: the transport's order of reads, cancels and waits matters when it is closed
// while calls are in flight, and only a scripted system can put a thread at the bad moment.

// The USB library's own ERROR_ constants come before windows.h, which defines them as macros.
#include "usb/transport.h"

#include <windows.h>

#include <memory>
#include <string>

namespace usb {

// Each call means what the Win32 call of the same name means, errors in GetLastError().
class HidSystem {
public:
  virtual ~HidSystem() = default;
  // CreateFileW for reading and writing, overlapped, without sharing.
  virtual HANDLE open_device(const std::wstring& path) = 0;
  // The input and output report lengths from the device's HID capabilities; false when unknown.
  virtual bool report_lengths(HANDLE device, unsigned& input, unsigned& output) = 0;
  virtual BOOL read(HANDLE device, void* buffer, DWORD size, DWORD* done, OVERLAPPED* op) = 0;
  virtual BOOL write(HANDLE device, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* op) = 0;
  virtual BOOL cancel(HANDLE device, OVERLAPPED* op) = 0;  // CancelIoEx; op nullptr: all
  virtual BOOL result(HANDLE device, OVERLAPPED* op, DWORD* done, BOOL wait) = 0;  // GetOverlappedResult
  virtual void close_device(HANDLE device) = 0;
};

// The system's own calls.
HidSystem& win32_hid_system();

// The transport for the HID device-interface path `path`, making its calls through `system`
// (which must outlive it).
std::unique_ptr<Transport> make_hid_transport(std::string path, HidSystem& system);

}  // namespace usb
