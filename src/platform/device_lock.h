#pragma once
// Exclusive use of a device node among cooperating programs: an advisory lock on the node,
// held as long as the object holds it. A second holder, in this program or another, gets
// IoStatus::InUse. Not thread-safe: one owner takes and releases it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_status.h"

namespace platform {

class DeviceLock {
public:
  DeviceLock() = default;
  ~DeviceLock() { release(); }
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  // Opens the node for reading and writing and locks it without waiting; a lock this object
  // already held is released first.
  IoStatus take(const std::string& path);
  void release();
  bool held() const { return handle_ >= 0; }

private:
  intptr_t handle_ = -1;  // the OS's handle of the open node (a descriptor on POSIX, a HANDLE on Windows)
};

// The process holding the lock on a node, as the OS tells it.
struct LockHolder {
  int64_t process = 0;
  std::string program;  // its program's name ("vuv-burn"), empty when the OS does not tell
};
// The name of the program a running process runs, as a user knows it: the kernel's name for it
// on Linux ("vuv-burn", /proc/<pid>/comm), its image's file name on Windows ("vuv-burn.exe").
// Empty when the OS does not tell. Made printable (program_name_text).
std::string process_program(int64_t process);
// This process, as process_program and the OS's peer records number it.
int64_t current_process();
// A program's name fit for a log line: any program may call itself anything, so what is not
// printable ASCII becomes '?' (no control character, no broken UTF-8), at most PROGRAM_NAME_MAX.
inline constexpr size_t PROGRAM_NAME_MAX = 32;
std::string program_name_text(std::string_view name);

// Who holds the lock on path now; nothing when nobody does, or the OS does not say (Windows
// tells only that an open failed, never by whom). Takes and disturbs nothing.
std::optional<LockHolder> device_lock_holder(const std::string& path);

// The plain-words sentence shown when this user may not open a device node.
std::string device_access_hint(const std::string& devnode);

}  // namespace platform
