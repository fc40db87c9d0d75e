/*
 * Serves one virtual device over a local socket to one holder at a time. start() opens the socket
 * and launches a thread that greets clients and passes the holder's frames to the device;
 * send_input() carries reports back. The holder changes only under holder_mutex_, because
 * send_input() may come from another thread.
 */
#include "usb/emulator_socket_server.h"

#include "platform/trace.h"
#include "usb/socket_link.h"

namespace usb {
namespace {

// One thread does all the serving, so a silent client delays the holder too.
constexpr int HELLO_TIMEOUT_MS = 500;
constexpr int INPUT_WRITE_TIMEOUT_MS = 1000;

}  // namespace

EmulatorSocketServer::EmulatorSocketServer(std::shared_ptr<VirtualDevice> device, uint16_t vid, uint16_t pid)
    : device_(std::move(device)), vid_(vid), pid_(pid) {}

EmulatorSocketServer::~EmulatorSocketServer() { stop(); }

bool EmulatorSocketServer::start(const std::string& dir, const std::string& name, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (server_.is_open()) {
    *error = "the server is already listening on " + socket_path_;
    return false;
  }
  // Checked before the name becomes part of a path.
  if (!device_name_of_socket(name + SOCKET_SUFFIX)) {
    *error = "a device name may hold only letters, digits, '.', '_' and '-' (at most 40)";
    return false;
  }
  if (!platform::prepare_private_dir(dir, error)) return false;
  const std::string path = dir + "/" + name + SOCKET_SUFFIX;
  switch (server_.listen(path, error)) {
    case platform::LocalServer::Start::Ok: break;
    case platform::LocalServer::Start::InUse: *error = "another emulator already serves " + path; return false;
    case platform::LocalServer::Start::Failed: return false;
  }
  socket_path_ = path;
  thread_ = std::thread([this] { run(); });
  return true;
}

void EmulatorSocketServer::stop() {
  if (!server_.is_open()) return;
  if (!server_.wake()) VUV_TRACE("cannot wake the emulator socket server\n");
  // Joined before the holder is dropped, as the thread reads holder_ without the lock.
  thread_.join();
  drop_holder();
  server_.close();
}

void EmulatorSocketServer::run() {
  for (;;) {
    std::optional<platform::LocalServer::Ready> ready = server_.wait(holder_);
    if (!ready) {
      VUV_TRACE("emulator socket server: poll failed\n");
      return;
    }
    if (ready->woken) return;
    // Read before admitting, so a holder that has hung up makes room for a newcomer in the same
    // round.
    if (ready->client) read_holder();
    if (ready->connection) {
      platform::LocalSocket client = server_.accept();
      if (client.is_open()) admit(std::move(client));
    }
  }
}

void EmulatorSocketServer::admit(platform::LocalSocket client) {
  Report hello;
  std::optional<HelloIntent> intent;
  if (read_frame(client, hello, HELLO_TIMEOUT_MS)) intent = parse_hello(hello);
  if (!intent) return;
  HelloAnswer answer{0, holder_.is_open(), vid_, pid_};
  if (*intent == INTENT_HOLD && answer.held) answer.result = ERROR_SHARING_VIOLATION;
  const bool granted = *intent == INTENT_HOLD && !answer.held;
  // The answer goes out before holder_ is set, so no input report can overtake it.
  if (!write_frame(client, make_answer(answer), HELLO_TIMEOUT_MS) || !granted) return;
  {
    std::lock_guard lock(holder_mutex_);
    holder_ = std::move(client);
    held_ = true;
    // Discards a partial frame left by the previous holder.
    have_ = 0;
  }
  // Called with the lock released, so the device may call send_input() from here.
  device_->on_open(*this);
}

// A frame may arrive in pieces; have_ keeps the count between calls.
void EmulatorSocketServer::read_holder() {
  for (;;) {
    long n = holder_.receive_some(partial_.data() + have_, partial_.size() - have_, 0);
    if (n > 0) {
      have_ += size_t(n);
      if (have_ == partial_.size()) {
        have_ = 0;
        device_->on_output_report(partial_);
      }
      continue;
    }
    if (n == 0) return;  // all read for now
    drop_holder();  // the host closed the device or went away
    return;
  }
}

void EmulatorSocketServer::drop_holder() {
  {
    std::lock_guard lock(holder_mutex_);
    // Without a holder on_close() is not called, so it stays paired with on_open().
    if (!holder_.is_open()) return;
    holder_.close();
    held_ = false;
  }
  device_->on_close();
}

// With no holder the report is dropped silently.
void EmulatorSocketServer::send_input(const Report& report) {
  std::lock_guard lock(holder_mutex_);
  if (holder_.is_open() && !write_frame(holder_, report, INPUT_WRITE_TIMEOUT_MS))
    VUV_TRACE("emulator socket server: input report not delivered\n");
}

}  // namespace usb
