/*
 * Leaves a local server's file at a path with no server behind it. On Windows a real server writes
 * the file, which is read and put back after the server has gone; on POSIX a socket is bound and
 * closed without ever listening.
 */
#include "stale_server.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "platform/local_socket.h"
#include "platform/paths.h"

namespace test_support {

#ifdef _WIN32

// A live server's file read while it runs (sharing deletion, as the server's own open asks),
// and written back once it has stopped.
bool make_stale_server_file(const std::string& path) {
  std::string text(4096, '\0');
  DWORD got = 0;
  {
    platform::LocalServer server;
    if (server.listen(path, nullptr) != platform::LocalServer::Start::Ok) return false;
    // Sharing must allow the write and delete access the server's own handle holds, or this open
    // fails.
    const HANDLE file = CreateFileW(platform::native_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool read = ReadFile(file, text.data(), DWORD(text.size()), &got, nullptr);
    CloseHandle(file);
    if (!read) return false;
  }
  text.resize(got);
  std::FILE* out = platform::open_file(path, "wb");
  if (!out) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose comes first so that the file is closed even after a short write, and a failed flush
  // also counts as failure.
  return std::fclose(out) == 0 && written;
}

#else

bool make_stale_server_file(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a final zero byte in sun_path; a longer one is refused, not cut.
  if (fd < 0 || path.size() >= sizeof address.sun_path) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // copy() adds no terminator; the zeroed address supplies it.
  path.copy(address.sun_path, path.size());
  // bind creates the socket file and fails if the path already exists. Closing the descriptor does
  // not remove the file, so connecting to it is refused.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

#endif

}  // namespace test_support
