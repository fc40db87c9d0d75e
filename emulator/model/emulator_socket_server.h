#pragma once
// The device end of the vuv-emu socket: listens on one socket file in the runtime folder,
// lets one host hold the device at a time (a second is refused with the sharing-violation
// error), answers probes, and carries reports between the holder and the device: each output
// report the holder sends is answered with its result, each input report goes out tagged.
//
// Threads: one server thread runs every device callback (on_open, on_output_report,
// on_close) and reads every connection without waiting on any one of them, so a client that
// says nothing delays nobody. Every answer while the device is held names the holder's
// process and program where the OS tells. send_input is safe from any thread; holder_mutex_ guards the
// holder's socket for writing, which only the server thread replaces (and stop, once that
// thread has ended).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.h"
#include "usb/virtual_device.h"

namespace usb {

class EmulatorSocketServer : public InputReportSink {
public:
  // A client has this long to say hello; at most this many may be saying it at once (the
  // oldest is let go for a new one).
  static constexpr int HELLO_TIMEOUT_MS = 500;
  static constexpr size_t GREETERS_MAX = 32;

  explicit EmulatorSocketServer(std::shared_ptr<VirtualDevice> device, uint16_t vid = EMULATOR_VID,
                                uint16_t pid = EMULATOR_PID);
  ~EmulatorSocketServer() override;
  EmulatorSocketServer(const EmulatorSocketServer&) = delete;
  EmulatorSocketServer& operator=(const EmulatorSocketServer&) = delete;

  // Listens on dir/name.sock, creating dir (mode 0700) when missing and refusing a folder
  // that is not this user's alone. A stale file left by a killed process is replaced; a live
  // device of the same name makes it fail. On failure returns false with a plain-words
  // reason in *error.
  bool start(const std::string& dir, const std::string& name, std::string* error);
  // Lets the holder go, removes the socket file and joins the server thread. The host sees
  // the device unplugged.
  void stop();

  void send_input(const Report& report) override;

  const std::string& socket_path() const { return socket_path_; }
  bool held() const { return held_; }

private:
  // A connection that has not finished its hello yet.
  struct Greeter {
    platform::LocalSocket socket;
    Report hello{};
    size_t have = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  void run();
  // Reads what a greeter sent; true when it is done with (answered, refused or gone).
  bool greet(Greeter& greeter);
  void read_holder();
  void drop_holder();
  int next_deadline_ms() const;

  std::shared_ptr<VirtualDevice> device_;
  uint16_t vid_;
  uint16_t pid_;
  uint32_t instance_ = 0;
  std::string socket_path_;
  platform::LocalServer server_;
  std::thread thread_;
  std::vector<Greeter> greeters_;  // the server thread's alone

  std::mutex holder_mutex_;
  platform::LocalSocket holder_;
  std::atomic<bool> held_{false};
  Report partial_{};  // the server thread's alone
  size_t have_ = 0;
  uint32_t received_ = 0;  // output reports from this holder
  // Who the holder is, as the OS told at its connection: told to every other host that asks.
  // The server thread's alone.
  uint32_t holder_process_ = 0;
  std::string holder_program_;
};

}  // namespace usb
