#pragma once
// Local stream sockets between processes of this user, each server named by a socket file
// (on Windows, a named pipe only this user may open, named after a registration file).
// Every wait is bounded by its time-out (the server's wait by its wake-up), and a peer that
// went away shows as a failed call, never as a signal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io_status.h"

namespace platform {

// One connected end, closed with the object. Contract: one reader and one writer may use it
// at the same time; shutdown() may come from any thread and makes both return at once.
class LocalSocket {
public:
  LocalSocket() = default;
  ~LocalSocket() { close(); }
  LocalSocket(LocalSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  LocalSocket& operator=(LocalSocket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // Connects to the server at path within timeout_ms, never blocking on a server that takes no
  // connections; an empty socket, with the reason in *status, when none (InUse: the server
  // did not take the connection in time).
  static constexpr int CONNECT_TIMEOUT_MS = 300;
  static LocalSocket connect(const std::string& path, IoStatus* status = nullptr, int timeout_ms = CONNECT_TIMEOUT_MS);

  bool is_open() const { return handle_ >= 0; }

  // The process at the other end as the OS recorded it when the connection was made (for a
  // client, the server's at its listen). Nothing when the OS does not tell.
  struct Peer {
    bool same_user = false;  // runs as this process's user
    int64_t process = 0;
  };
  std::optional<Peer> peer() const;

  // Move exactly size bytes, waiting at most timeout_ms in all. False on time-out, at the end
  // of the stream or on an error (what arrived before stays in data).
  bool send_all(const void* data, size_t size, int timeout_ms);
  bool receive_all(void* data, size_t size, int timeout_ms);
  // What has arrived, up to size bytes, waiting at most timeout_ms for it: the count, 0 when
  // nothing came in time, -1 at the end of the stream or on an error.
  long receive_some(void* data, size_t size, int timeout_ms);
  // Ends both directions; the handle itself stays until close(), so no call in flight can
  // meet a reused one.
  void shutdown();
  void close();

private:
  friend class LocalServer;
  explicit LocalSocket(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // the OS's handle (a descriptor on POSIX)
};

// A socket file that accepts connections, and a wake-up for the thread waiting on it.
// Contract: one thread listens, waits, accepts and closes; wake() may come from any thread.
class LocalServer {
public:
  enum class Start { Ok, InUse, Failed };
  // What wait() saw; several may come together, or none when the time-out passed.
  struct Ready {
    bool woken = false;         // wake() was called
    bool connection = false;    // accept() has a connection
    std::vector<bool> clients;  // per client given: something to read, or the end
  };

  LocalServer() = default;
  ~LocalServer() { close(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Listens on path (once). A stale file left by a killed process is replaced; InUse when a
  // server answers on it; Failed with a plain-words reason in *error otherwise. Servers that
  // claim the same path at once take turns (a lock on the folder), so only one gets it. The
  // socket file gets no access for others whatever the umask.
  Start listen(const std::string& path, std::string* error);
  bool is_open() const { return handle_ >= 0; }
  // Waits for one of Ready's events, at most timeout_ms (-1: as long as it takes); empty
  // sockets among the clients are left out. Nothing when the wait itself failed.
  std::optional<Ready> wait(const std::vector<const LocalSocket*>& clients, int timeout_ms = -1);
  // The waiting connection; an empty socket when it left already.
  LocalSocket accept();
  // False when the wake-up could not be sent.
  bool wake();
  // Stops listening and removes the socket file.
  void close();

private:
  std::string path_;
  intptr_t handle_ = -1;
  intptr_t wake_[2] = {-1, -1};  // read end, write end
};

// This user's folder for the sockets of `name`: inside the session's runtime folder when
// there is one, else a folder of the user's own in the shared temporary folder.
std::string user_runtime_dir(const std::string& name);
// Creates dir (its parent must exist) for this user alone, or checks that the existing one is
// private (check_private_dir): in a shared temporary folder another user could have made it
// first. False with a plain-words reason otherwise.
bool prepare_private_dir(const std::string& dir, std::string* error);

// Private: a folder (not a link to one) of this user's with no access for anyone else (0700).
// On Windows: a folder, not a link to one (each server's pipe admits this user alone).
enum class FolderCheck { Private, Missing, NotPrivate };
FolderCheck check_private_dir(const std::string& dir);

// Whether the file at path is what a LocalServer listens through: a socket file on POSIX, a
// registration file naming the server's pipe on Windows. A stale one may be among them.
bool is_server_file(const std::string& path);

#ifdef _WIN32
// Tests only: runs after a server makes each pipe instance and before that instance waits for
// a client, the moment in which a client can already connect to it. Empty in the program.
std::function<void()>& pipe_instance_hook();
#endif

}  // namespace platform
