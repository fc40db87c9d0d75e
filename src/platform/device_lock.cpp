#include "platform/device_lock.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/paths.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <utility>

namespace platform {

DeviceLock::DeviceLock(DeviceLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

#ifdef _WIN32

// An open without sharing is Windows' own exclusive use: every other open of the node, in any
// program, fails with a sharing violation until this handle is closed.
IoStatus DeviceLock::take(const std::string& path) {
  release();
  const HANDLE node = CreateFileW(native_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (node == INVALID_HANDLE_VALUE) return io_status_from_win32_error(GetLastError());
  handle_ = reinterpret_cast<intptr_t>(node);
  return IoStatus::Ok;
}

void DeviceLock::release() {
  if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::string device_access_hint(const std::string& devnode) {
  return "This user may not open the emulator's device " + devnode +
         ". Close the program that has it open, or unplug the emulator and plug it in again.";
}

#else

IoStatus DeviceLock::take(const std::string& path) {
  release();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return io_status_from_errno(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return io_status_from_errno(err);
  }
  handle_ = fd;
  return IoStatus::Ok;
}

void DeviceLock::release() {
  if (handle_ >= 0) ::close(int(handle_));  // closing the node drops the lock
  handle_ = -1;
}

std::string device_access_hint(const std::string& devnode) {
  return "This user may not open the emulator's device node " + devnode +
         ". Install the udev rule 70-vuv.rules into /etc/udev/rules.d/, run 'udevadm control --reload', "
         "then plug the emulator in again.";
}

#endif

}  // namespace platform
