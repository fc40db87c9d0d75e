#include "platform/device_lock.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/paths.h"
#include "platform/wide_text.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#endif

#include <cerrno>
#include <utility>

namespace platform {

std::string program_name_text(std::string_view name) {
  std::string text(name.substr(0, PROGRAM_NAME_MAX));
  for (char& c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  return text;
}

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

std::optional<LockHolder> device_lock_holder(const std::string&) { return std::nullopt; }

std::string process_program(int64_t process) {
  if (process <= 0 || process > int64_t(MAXDWORD)) return {};
  const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(process));
  if (!handle) return {};
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool known = QueryFullProcessImageNameW(handle, 0, image, &size);
  CloseHandle(handle);
  if (!known) return {};
  const std::wstring_view path(image, size);
  const size_t slash = path.find_last_of(L"\\/");
  return program_name_text(utf8_text(path.substr(slash == std::wstring_view::npos ? 0 : slash + 1)));
}

int64_t current_process() { return int64_t(GetCurrentProcessId()); }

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

// The first line of /proc/<pid>/comm: the program's name as the kernel keeps it (15 bytes).
std::string process_program(int64_t process) {
  if (process <= 0) return {};
  std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return {};
  return program_name_text(name);
}

int64_t current_process() { return int64_t(::getpid()); }

// The kernel lists every lock in /proc/locks with its holder's process and the locked file's
// device and inode: "1: FLOCK  ADVISORY  WRITE 4321 00:05:1234 0 EOF". A process waiting for a
// lock is listed too, after "->"; it holds nothing. The process is 0 or -1 where the kernel
// will not name it (another namespace, a lock of an open file description).
std::optional<LockHolder> device_lock_holder(const std::string& path) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    char arrow[4] = {};
    long long process = 0;
    unsigned dev_major = 0, dev_minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %3s", arrow) == 1 && std::string(arrow) == "->") continue;
    if (std::sscanf(line.c_str(), "%*d: %*s %*s %*s %lld %x:%x:%llu", &process, &dev_major, &dev_minor, &inode) != 4)
      continue;
    if (dev_major != major(node.st_dev) || dev_minor != minor(node.st_dev) || inode != node.st_ino) continue;
    LockHolder holder;
    if (process > 0) {
      holder.process = process;
      holder.program = process_program(process);
    }
    return holder;
  }
  return std::nullopt;
}

std::string device_access_hint(const std::string& devnode) {
  return "This user may not open the emulator's device node " + devnode +
         ". Install the udev rule 70-vuv.rules into /etc/udev/rules.d/, run 'udevadm control --reload', "
         "then plug the emulator in again.";
}

#endif

}  // namespace platform
