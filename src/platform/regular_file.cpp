#include "platform/regular_file.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/paths.h"
#include "platform/system_error.h"

namespace platform {
namespace {

constexpr const char* NOT_REGULAR = "not a regular file";

std::FILE* refuse(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return nullptr;
}

}  // namespace

#ifdef _WIN32

// CreateFile never waits on a named pipe (it connects to a free instance or fails at once), but
// it does open pipes, consoles and devices: only a disk file is kept.
std::FILE* open_regular_file(const std::string& utf8, OutputFile how, std::string* reason) {
  const bool append = how == OutputFile::Append;
  const HANDLE handle = CreateFileW(native_path(utf8).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A folder is refused with "access denied": say what it is instead.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(native_path(utf8).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return refuse(reason, NOT_REGULAR);
    return refuse(reason, system_error_text(int(error)));
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return refuse(reason, NOT_REGULAR);
  }
  const int fd = _open_osfhandle(intptr_t(handle), (append ? _O_APPEND : 0) | _O_WRONLY | _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
    return refuse(reason, errno_text(errno));
  }
  std::FILE* file = _fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    const int error = errno;
    _close(fd);
    return refuse(reason, errno_text(error));
  }
  return file;
}

#else

std::FILE* open_regular_file(const std::string& utf8, OutputFile how, std::string* reason) {
  const bool append = how == OutputFile::Append;
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting for one. A
  // regular file is emptied only once it is known to be one.
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
  const int fd = ::open(utf8.c_str(), flags, 0600);
  if (fd == -1) {
    const int error = errno;
    struct stat st{};
    if (::stat(utf8.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(reason, NOT_REGULAR);
    return refuse(reason, errno_text(error));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(reason, NOT_REGULAR);
  }
  // From here on an ordinary descriptor: nothing that writes to it expects EAGAIN.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == -1 || (!append && ::ftruncate(fd, 0) != 0)) {
    const int error = errno;
    ::close(fd);
    return refuse(reason, errno_text(error));
  }
  std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    const int error = errno;
    ::close(fd);
    return refuse(reason, errno_text(error));
  }
  return file;
}

#endif

}  // namespace platform
