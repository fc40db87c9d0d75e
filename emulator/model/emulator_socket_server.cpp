/*
 * Serves a virtual device to other processes over a local socket, with one thread that waits on
 * the listening socket, the holder and the connections still greeting. A connection starts as a
 * greeter; once its whole hello is in, it is answered and either dropped or moved into holder_,
 * which opens the device. From then on the holder's bytes are gathered into whole reports for the
 * device, while input reports go out under holder_mutex_. Losing the holder closes the device, and
 * the next hello may take it.
 */
#include "model/emulator_socket_server.h"

#include <algorithm>
#include <random>

#include "platform/device_lock.h"
#include "platform/paths.h"
#include "platform/trace.h"
#include "usb/socket_link.h"

namespace usb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ANSWER_TIMEOUT_MS = 100;  // a fresh connection's buffer takes the answer at once
// Also bounds result frames, and so how long a host that does not read can keep holder_mutex_
// taken.
constexpr int INPUT_WRITE_TIMEOUT_MS = 1000;

bool write_device_frame(platform::LocalSocket& socket, const DeviceFrame& frame, int timeout_ms) {
  return socket.send_all(frame.data(), frame.size(), timeout_ms);
}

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
  if (!device_name_of_socket(name + SOCKET_SUFFIX)) {
    *error = "a device name may hold only letters, digits, '.', '_' and '-' (at most 40)";
    return false;
  }
  if (!platform::prepare_private_dir(dir, error)) return false;
  const std::string path = platform::path_in(dir, name + SOCKET_SUFFIX);
  switch (server_.listen(path, error)) {
    case platform::LocalServer::Start::Ok: break;
    case platform::LocalServer::Start::InUse: *error = "another emulator already serves " + path; return false;
    case platform::LocalServer::Start::Failed: return false;
  }
  socket_path_ = path;
  // Hosts tell a restarted device from the one they knew by this number.
  instance_ = std::random_device{}() | 1u;
  // Started last, so the thread finds instance_ and the listening socket ready. Setting the low
  // bit keeps instance_ from being 0: a draw of 6 becomes 7.
  thread_ = std::thread([this] { run(); });
  return true;
}

void EmulatorSocketServer::stop() {
  if (!server_.is_open()) return;
  if (!server_.wake()) VUV_TRACE("cannot wake the emulator socket server\n");
  thread_.join();
  // The thread has ended, so its greeters and holder can be touched from here.
  greeters_.clear();
  drop_holder();
  server_.close();
}

int EmulatorSocketServer::next_deadline_ms() const {
  if (greeters_.empty()) return -1;
  auto first = std::min_element(greeters_.begin(), greeters_.end(),
                                [](const Greeter& a, const Greeter& b) { return a.deadline < b.deadline; });
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->deadline - Clock::now()).count();
  // The cast drops part milliseconds, so 0.6 ms left would give 0 and the loop would spin until
  // the deadline; adding 1 waits 1 ms instead. A deadline 3 ms past gives -2, clamped to 0.
  return int(std::clamp<decltype(left)>(left + 1, 0, HELLO_TIMEOUT_MS));
}

void EmulatorSocketServer::run() {
  for (;;) {
    std::vector<const platform::LocalSocket*> clients = {&holder_};
    for (const Greeter& g : greeters_) clients.push_back(&g.socket);
    std::optional<platform::LocalServer::Ready> ready = server_.wait(clients, next_deadline_ms());
    if (!ready) {
      VUV_TRACE("emulator socket server: poll failed\n");
      return;
    }
    if (ready->woken) return;
    // Read before the greeters, so a holder that has left is dropped before a waiting hello is
    // judged.
    if (ready->clients[0]) read_holder();
    // Greeters are done when they have been answered, refused, gone or silent too long.
    const auto now = Clock::now();
    size_t i = 0;
    std::erase_if(greeters_, [&](Greeter& g) {
      // Slot 0 is the holder, so greeter k is at 1 + k. i must advance for each greeter, and new
      // connections are added only afterwards, or the flags would no longer match.
      const bool readable = ready->clients[1 + i++];
      return (readable && greet(g)) || now >= g.deadline;
    });
    if (ready->connection) {
      platform::LocalSocket client = server_.accept();
      if (client.is_open()) {
        // New greeters go to the back, so the first is the oldest.
        if (greeters_.size() >= GREETERS_MAX) greeters_.erase(greeters_.begin());
        greeters_.push_back({std::move(client), {}, 0, now + std::chrono::milliseconds(HELLO_TIMEOUT_MS)});
      }
    }
  }
}

bool EmulatorSocketServer::greet(Greeter& g) {
  // Asks for no more than the hello still lacks: reports sent right behind it stay in the socket
  // for read_holder.
  const long n = g.socket.receive_some(g.hello.data() + g.have, g.hello.size() - g.have, 0);
  if (n < 0) return true;
  g.have += size_t(n);
  if (g.have < g.hello.size()) return false;

  std::optional<HelloIntent> intent = parse_hello(g.hello);
  if (!intent) return true;
  HelloAnswer answer{0, holder_.is_open(), vid_, pid_, instance_};
  if (answer.held) {
    answer.holder_process = holder_process_;
    answer.holder = holder_program_;
  }
  if (*intent == INTENT_HOLD && answer.held) answer.result = ERROR_SHARING_VIOLATION;
  const bool granted = *intent == INTENT_HOLD && !answer.held;
  // Answered before the socket becomes holder_, so no input report can precede the answer. If the
  // write fails, the device is not opened.
  if (!write_frame(g.socket, make_answer(answer), ANSWER_TIMEOUT_MS) || !granted) return true;
  // The process that connected is the holder (for a process the OS will not name: 0, unnamed).
  const std::optional<platform::LocalSocket::Peer> peer = g.socket.peer();
  holder_process_ = peer && peer->process > 0 && peer->process <= INT64_C(0xFFFFFFFF) ? uint32_t(peer->process) : 0;
  holder_program_ = platform::process_program(holder_process_);
  {
    std::lock_guard lock(holder_mutex_);
    holder_ = std::move(g.socket);
    held_ = true;
    // Half a report left by the last holder would otherwise run into this one's first.
    have_ = 0;
    received_ = 0;
  }
  device_->on_open(*this);
  return true;
}

void EmulatorSocketServer::read_holder() {
  for (;;) {
    long n = holder_.receive_some(partial_.data() + have_, partial_.size() - have_, 0);
    if (n > 0) {
      have_ += size_t(n);
      if (have_ == partial_.size()) {
        have_ = 0;
        // Called without holder_mutex_, which send_input takes: a device answering from inside
        // this call would deadlock.
        const bool accepted = device_->on_output_report(partial_);
        std::lock_guard lock(holder_mutex_);
        if (holder_.is_open() && !write_device_frame(holder_, make_result_frame(++received_, accepted), INPUT_WRITE_TIMEOUT_MS))
          VUV_TRACE("emulator socket server: result not delivered\n");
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
    // Keeps on_close to one call per holder, also when stop finds none.
    if (!holder_.is_open()) return;
    holder_.close();
    held_ = false;
  }
  device_->on_close();
}

// With no holder the report is dropped, not queued. The lock spans the whole frame, so frames from
// different threads cannot mix.
void EmulatorSocketServer::send_input(const Report& report) {
  std::lock_guard lock(holder_mutex_);
  if (holder_.is_open() && !write_device_frame(holder_, make_input_frame(report), INPUT_WRITE_TIMEOUT_MS))
    VUV_TRACE("emulator socket server: input report not delivered\n");
}

}  // namespace usb
