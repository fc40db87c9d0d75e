// Local sockets on Windows: named pipes. Each server path names a small registration file
// in the folder (so the folder can be listed as on POSIX, and a live server holds its file
// open so that a second one is refused and a killed one's file goes with its last handle);
// the pipe's own name is derived from the path. A pipe only this user may open, local
// clients only. All I/O is overlapped, so every wait is bounded and shutdown() ends it.

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace platform {

std::function<void()>& pipe_instance_hook() {
  static std::function<void()> hook;
  return hook;
}

namespace {

using Clock = std::chrono::steady_clock;

// What a registration file starts with; anything else at a server path is not ours.
constexpr char REGISTRATION_MARK[] = "vuv local server\n";
constexpr size_t PIPE_NAME_MAX = 256;
constexpr DWORD PIPE_BUFFER = 4096;
constexpr DWORD BUSY_WAIT_MS = 200;

// Rounded up: a wait rounded down ends just before the deadline, and its caller would then
// spin on zero-length waits until the deadline passes (an idle receiver's CPU).
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// This process's user, as a string SID ("S-1-5-21-..."); empty when the token cannot be read.
std::wstring sid_of_token(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

std::wstring user_sid_of_process(DWORD process) {
  std::wstring sid;
  const HANDLE handle = process == GetCurrentProcessId() ? GetCurrentProcess()
                                                          : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!handle) return sid;
  HANDLE token = nullptr;
  if (OpenProcessToken(handle, TOKEN_QUERY, &token)) {
    sid = sid_of_token(token);
    CloseHandle(token);
  }
  if (handle != GetCurrentProcess()) CloseHandle(handle);
  return sid;
}

const std::wstring& own_sid() {
  static const std::wstring sid = user_sid_of_process(GetCurrentProcessId());
  return sid;
}

// A security descriptor that grants this user everything and nobody else anything.
class OwnerOnly {
public:
  explicit OwnerOnly(bool inherit) {
    const std::wstring text = L"D:P(A;" + std::wstring(inherit ? L"OICI" : L"") + L";GA;;;" + own_sid() + L")";
    if (!own_sid().empty())
      ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    attributes_.lpSecurityDescriptor = descriptor_;
  }
  ~OwnerOnly() { LocalFree(descriptor_); }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  bool ok() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// "\\.\pipe\vuv-<user>-<folder's hash>-<file name>": the user keeps users apart, the folder's
// hash keeps two folders' servers of one name apart.
std::wstring pipe_name_of(const std::string& path) {
  const std::filesystem::path full = std::filesystem::absolute(native_path(path)).lexically_normal();
  std::wstring folder = full.parent_path().wstring();
  std::transform(folder.begin(), folder.end(), folder.begin(), [](wchar_t c) { return wchar_t(towlower(c)); });
  uint32_t hash = 2166136261u;  // FNV-1a
  for (wchar_t c : folder) hash = (hash ^ uint32_t(c)) * 16777619u;
  wchar_t user[257] = L"";
  DWORD user_size = 257;
  if (!GetUserNameW(user, &user_size)) user[0] = 0;
  wchar_t hash_text[16];
  swprintf(hash_text, 16, L"%08x", hash);
  return L"\\\\.\\pipe\\vuv-" + std::wstring(user) + L"-" + hash_text + L"-" + full.filename().wstring();
}

std::string error_text(DWORD error) { return system_error_text(int(error)); }

// One connected pipe end and the state its overlapped calls need. A reader's 1-byte read may
// stay pending between calls (that is how a server waits for a client's bytes); the byte it
// brings is handed out first.
struct PipeEnd {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool server_end = false;
  HANDLE shut = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by shutdown()
  OVERLAPPED read_op{};
  bool read_pending = false;
  bool has_byte = false;
  uint8_t byte = 0;
  OVERLAPPED write_op{};

  explicit PipeEnd(HANDLE handle, bool server) : pipe(handle), server_end(server) {
    read_op.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_op.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeEnd() {
    CancelIoEx(pipe, nullptr);
    DWORD ignored;
    if (read_pending) GetOverlappedResult(pipe, &read_op, &ignored, TRUE);
    CloseHandle(pipe);
    CloseHandle(read_op.hEvent);
    CloseHandle(write_op.hEvent);
    CloseHandle(shut);
  }
  bool is_shut() const { return WaitForSingleObject(shut, 0) == WAIT_OBJECT_0; }

  // Bytes that can be read without waiting; -1 at the end or on an error.
  long available() {
    DWORD bytes = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &bytes, nullptr)) return -1;
    return long(bytes);
  }

  // Reads up to size bytes known to be there.
  long read_now(uint8_t* data, size_t size) {
    DWORD done = 0;
    ResetEvent(read_op.hEvent);
    if (!ReadFile(pipe, data, DWORD(size), &done, &read_op)) {
      if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe, &read_op, &done, TRUE)) return -1;
    }
    return long(done);
  }

  // Starts the 1-byte read when none is pending and nothing is waiting; true when the reader
  // need not wait (a byte, bytes or the end are there).
  bool arm() {
    if (has_byte || is_shut()) return true;
    if (read_pending) return WaitForSingleObject(read_op.hEvent, 0) == WAIT_OBJECT_0;
    if (available() != 0) return true;
    ResetEvent(read_op.hEvent);
    DWORD done = 0;
    if (ReadFile(pipe, &byte, 1, &done, &read_op)) {
      has_byte = done == 1;
      return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) return true;  // the end: the next read says so
    read_pending = true;
    return false;
  }

  // Collects a finished 1-byte read; false when it ended the stream.
  bool finish_pending() {
    DWORD done = 0;
    read_pending = false;
    if (!GetOverlappedResult(pipe, &read_op, &done, FALSE) || done != 1) return false;
    has_byte = true;
    return true;
  }

  long receive_some(uint8_t* data, size_t size, int timeout_ms) {
    if (is_shut()) return -1;
    if (size == 0) return 0;
    if (!has_byte && !read_pending) {
      const long ready = available();
      if (ready < 0) return -1;
      if (ready > 0) return read_now(data, std::min(size, size_t(ready)));
      arm();
      if (!has_byte && !read_pending) {  // bytes came meanwhile, or the end
        const long now = available();
        return now > 0 ? read_now(data, std::min(size, size_t(now))) : -1;
      }
    }
    if (read_pending) {
      HANDLE events[2] = {read_op.hEvent, shut};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, DWORD(std::max(timeout_ms, 0)));
      if (woke == WAIT_TIMEOUT) return 0;  // the read stays pending for the next call
      if (woke != WAIT_OBJECT_0) return -1;
      if (!finish_pending()) return -1;
    }
    data[0] = byte;
    has_byte = false;
    long n = 1;
    if (size > 1) {
      const long more = available();
      if (more > 0) {
        const long got = read_now(data + 1, std::min(size - 1, size_t(more)));
        if (got > 0) n += got;
      }
    }
    return n;
  }

  bool send_all(const uint8_t* data, size_t size, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < size) {
      if (is_shut()) return false;
      DWORD wrote = 0;
      ResetEvent(write_op.hEvent);
      if (!WriteFile(pipe, data + done, DWORD(size - done), &wrote, &write_op)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        HANDLE events[2] = {write_op.hEvent, shut};
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, DWORD(remaining_ms(deadline)));
        if (woke != WAIT_OBJECT_0) CancelIoEx(pipe, &write_op);
        const bool ok = GetOverlappedResult(pipe, &write_op, &wrote, TRUE);
        if (woke != WAIT_OBJECT_0 || !ok) return false;
      }
      done += wrote;
    }
    return true;
  }

  void shutdown() {
    SetEvent(shut);
    // A server end's disconnect shows the client the end at once; a client end's shows at close.
    if (server_end) DisconnectNamedPipe(pipe);
  }
};

PipeEnd* end_of(intptr_t handle) { return reinterpret_cast<PipeEnd*>(handle); }

HANDLE new_instance(const std::wstring& name, OwnerOnly& security, bool first) {
  return CreateNamedPipeW(name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER, PIPE_BUFFER, 0, security.attributes());
}

// One pipe instance waiting for a client; its event is set when one came. A client may open
// the instance between its creation and ConnectNamedPipe: then no connect operation ever ran
// (its result would say "incomplete"), and the instance is connected all the same.
struct Waiting {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  OVERLAPPED connect_op{};
  bool connected_early = false;

  Waiting() { connect_op.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Waiting() {
    close();
    CloseHandle(connect_op.hEvent);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  bool connected() const { return pipe != INVALID_HANDLE_VALUE && WaitForSingleObject(connect_op.hEvent, 0) == WAIT_OBJECT_0; }
  // Whether the client that connected is still there to be served.
  bool take_connection() {
    DWORD ignored;
    return connected_early || GetOverlappedResult(pipe, &connect_op, &ignored, FALSE);
  }
  void close() {
    if (pipe == INVALID_HANDLE_VALUE) return;
    if (!connected_early) {
      CancelIoEx(pipe, &connect_op);
      DWORD ignored;
      GetOverlappedResult(pipe, &connect_op, &ignored, TRUE);
    }
    CloseHandle(pipe);
    pipe = INVALID_HANDLE_VALUE;
  }
  bool listen(const std::wstring& name, OwnerOnly& security, bool first) {
    connected_early = false;
    pipe = new_instance(name, security, first);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    if (pipe_instance_hook()) pipe_instance_hook()();
    ResetEvent(connect_op.hEvent);
    if (!ConnectNamedPipe(pipe, &connect_op)) {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        connected_early = true;
        SetEvent(connect_op.hEvent);
      } else if (error != ERROR_IO_PENDING) {
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
        SetLastError(error);
        return false;
      }
    }
    return true;
  }
};

// What a listening server keeps: its registration file, the instances waiting for clients
// (as many as a socket's backlog, so that clients may connect before the server accepts),
// and the wake-up.
struct ServerState {
  static constexpr size_t BACKLOG = 8;
  std::wstring pipe_name;
  HANDLE registration = INVALID_HANDLE_VALUE;
  Waiting waiting[BACKLOG];
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OwnerOnly security{false};

  ~ServerState() {
    for (Waiting& w : waiting) w.close();
    if (registration != INVALID_HANDLE_VALUE) CloseHandle(registration);  // deletes the file
    CloseHandle(wake);
  }
};

ServerState* state_of(intptr_t handle) { return reinterpret_cast<ServerState*>(handle); }

// Whether the file at path is a registration file (kept when it is anything else).
enum class Registration { Missing, Ours, Other };
Registration look_at(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(native_path(path), error);
  if (status.type() == std::filesystem::file_type::not_found) return Registration::Missing;
  if (status.type() != std::filesystem::file_type::regular) return Registration::Other;
  const HANDLE file = CreateFileW(native_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? Registration::Missing : Registration::Other;
  char head[sizeof REGISTRATION_MARK - 1] = {};
  DWORD got = 0;
  const bool read = ReadFile(file, head, sizeof head, &got, nullptr);
  CloseHandle(file);
  return read && got == sizeof head && std::equal(head, head + got, REGISTRATION_MARK) ? Registration::Ours
                                                                                        : Registration::Other;
}

}  // namespace

// --- LocalSocket ---------------------------------------------------------------------------

LocalSocket LocalSocket::connect(const std::string& path, IoStatus* status, int timeout_ms) {
  IoStatus ignored;
  if (!status) status = &ignored;
  const std::wstring name = pipe_name_of(path);
  if (name.size() > PIPE_NAME_MAX) {
    *status = IoStatus::NotFound;
    return {};
  }
  for (int attempt = 0;; ++attempt) {
    // Identification only: the server may learn who connects, not act as this user.
    const HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      *status = IoStatus::Ok;
      return LocalSocket(reinterpret_cast<intptr_t>(new PipeEnd(pipe, false)));
    }
    const DWORD error = GetLastError();
    // Busy: the server is between an accept and its next instance.
    if (error == ERROR_PIPE_BUSY && attempt == 0 &&
        WaitNamedPipeW(name.c_str(), DWORD(std::clamp(timeout_ms, 1, int(BUSY_WAIT_MS)))))
      continue;
    *status = error == ERROR_PIPE_BUSY ? IoStatus::InUse : io_status_from_win32_error(error);
    return {};
  }
}

bool LocalSocket::send_all(const void* data, size_t size, int timeout_ms) {
  return is_open() && end_of(handle_)->send_all(static_cast<const uint8_t*>(data), size, timeout_ms);
}

bool LocalSocket::receive_all(void* data, size_t size, int timeout_ms) {
  if (!is_open()) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const long n = end_of(handle_)->receive_some(bytes + done, size - done, remaining_ms(deadline));
    if (n < 0) return false;
    if (n == 0 && remaining_ms(deadline) == 0) return false;
    done += size_t(n);
  }
  return true;
}

long LocalSocket::receive_some(void* data, size_t size, int timeout_ms) {
  return is_open() ? end_of(handle_)->receive_some(static_cast<uint8_t*>(data), size, timeout_ms) : -1;
}

std::optional<LocalSocket::Peer> LocalSocket::peer() const {
  if (!is_open()) return std::nullopt;
  const PipeEnd* end = end_of(handle_);
  ULONG process = 0;
  const bool known = end->server_end ? GetNamedPipeClientProcessId(end->pipe, &process)
                                     : GetNamedPipeServerProcessId(end->pipe, &process);
  if (!known) return std::nullopt;
  const std::wstring sid = user_sid_of_process(process);
  return Peer{!sid.empty() && sid == own_sid(), int64_t(process)};
}

void LocalSocket::shutdown() {
  if (is_open()) end_of(handle_)->shutdown();
}

void LocalSocket::close() {
  if (is_open()) delete end_of(handle_);
  handle_ = -1;
}

// --- LocalServer ---------------------------------------------------------------------------

LocalServer::Start LocalServer::listen(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto state = std::make_unique<ServerState>();
  state->pipe_name = pipe_name_of(path);
  if (state->pipe_name.size() > PIPE_NAME_MAX) {
    *error = "the socket path " + path + " is too long";
    return Start::Failed;
  }
  if (look_at(path) == Registration::Other) {
    *error = path + " exists and is not a socket";
    return Start::Failed;
  }
  // A live server holds its file open without sharing writes: the open fails with a sharing
  // violation. A file nobody holds is stale, and replaced. Only one of two servers opening
  // at once gets the file.
  state->registration = CreateFileW(native_path(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (state->registration == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_SHARING_VIOLATION) return Start::InUse;
    *error = "cannot create " + path + ": " + error_text(failure);
    return Start::Failed;
  }
  const std::string mark = REGISTRATION_MARK + utf8_text(state->pipe_name) + "\n";
  DWORD wrote = 0;
  if (!WriteFile(state->registration, mark.data(), DWORD(mark.size()), &wrote, nullptr) || wrote != mark.size()) {
    *error = "cannot write " + path + ": " + error_text(GetLastError());
    return Start::Failed;
  }
  if (!state->security.ok()) {
    *error = "cannot make the pipe of " + path + " private: " + error_text(GetLastError());
    return Start::Failed;
  }
  for (size_t i = 0; i < ServerState::BACKLOG; ++i) {
    if (state->waiting[i].listen(state->pipe_name, state->security, i == 0)) continue;
    const DWORD failure = GetLastError();
    // Another program took the pipe's name: as good as a live server.
    if (failure == ERROR_ACCESS_DENIED || failure == ERROR_PIPE_BUSY) return Start::InUse;
    *error = "cannot listen on " + path + ": " + error_text(failure);
    return Start::Failed;
  }
  path_ = path;
  handle_ = reinterpret_cast<intptr_t>(state.release());
  return Start::Ok;
}

std::optional<LocalServer::Ready> LocalServer::wait(const std::vector<const LocalSocket*>& clients, int timeout_ms) {
  if (!is_open()) return std::nullopt;
  ServerState* state = state_of(handle_);
  Ready ready;
  std::vector<HANDLE> events = {state->wake};
  for (const Waiting& w : state->waiting)
    if (w.pipe != INVALID_HANDLE_VALUE) events.push_back(w.connect_op.hEvent);
  std::vector<PipeEnd*> ends;
  bool at_once = false;
  for (const LocalSocket* client : clients) {
    PipeEnd* end = client->is_open() ? end_of(client->handle_) : nullptr;
    ends.push_back(end);
    if (!end) continue;
    if (end->arm()) at_once = true;
    else events.push_back(end->read_op.hEvent);
  }
  if (events.size() > MAXIMUM_WAIT_OBJECTS) return std::nullopt;
  const DWORD woke = WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE,
                                            at_once ? 0 : timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
  if (woke == WAIT_FAILED) return std::nullopt;
  ready.woken = woke == WAIT_OBJECT_0;  // an auto-reset event: seen once per wake()
  ready.connection = std::any_of(std::begin(state->waiting), std::end(state->waiting), [](const Waiting& w) { return w.connected(); });
  for (PipeEnd* end : ends) {
    bool has = false;
    if (end) {
      if (end->read_pending && WaitForSingleObject(end->read_op.hEvent, 0) == WAIT_OBJECT_0) {
        end->finish_pending();  // the byte, or the end that the next read reports
        has = true;
      } else {
        has = !end->read_pending;
      }
    }
    ready.clients.push_back(has);
  }
  return ready;
}

LocalSocket LocalServer::accept() {
  if (!is_open()) return {};
  ServerState* state = state_of(handle_);
  for (Waiting& w : state->waiting) {
    if (!w.connected()) continue;
    const bool connected = w.take_connection();
    HANDLE pipe = std::exchange(w.pipe, INVALID_HANDLE_VALUE);
    w.listen(state->pipe_name, state->security, false);  // the next client's instance
    if (!connected) {
      CloseHandle(pipe);
      return {};
    }
    return LocalSocket(reinterpret_cast<intptr_t>(new PipeEnd(pipe, true)));
  }
  return {};
}

bool LocalServer::wake() { return is_open() && SetEvent(state_of(handle_)->wake); }

void LocalServer::close() {
  if (!is_open()) return;
  delete state_of(handle_);
  handle_ = -1;
}

// --- folders -------------------------------------------------------------------------------

std::string user_runtime_dir(const std::string& name) {
  // The user's local application data: inside the user's profile, which others may not open.
  wchar_t base[MAX_PATH + 1] = L"";
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
  std::filesystem::path dir = n > 0 && n < MAX_PATH ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  return utf8_path(dir / native_path(name));
}

bool prepare_private_dir(const std::string& dir, std::string* error) {
  OwnerOnly security(true);
  if (!CreateDirectoryW(native_path(dir).c_str(), security.ok() ? security.attributes() : nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = "cannot create the folder " + dir + ": " + error_text(GetLastError());
    return false;
  }
  if (check_private_dir(dir) != FolderCheck::Private) {
    *error = "the folder " + dir + " is not a private folder of this user (it must be theirs, mode 0700)";
    return false;
  }
  return true;
}

// On Windows: a real folder, not a link or junction to one. Who may open a server is decided
// by each pipe's own access list (this user alone) and the peer check, not by the folder.
FolderCheck check_private_dir(const std::string& dir) {
  const DWORD attributes = GetFileAttributesW(native_path(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FolderCheck::Missing : FolderCheck::NotPrivate;
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  return folder ? FolderCheck::Private : FolderCheck::NotPrivate;
}

bool is_server_file(const std::string& path) { return look_at(path) == Registration::Ours; }

}  // namespace platform
