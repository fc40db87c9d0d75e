#pragma once
// The device end of the vuv-emu socket: listens on one socket file in the runtime folder,
// lets one host hold the device at a time (a second is refused with the sharing-violation
// error), answers probes, and carries 64-byte reports between the holder and the device.
//
// Threads: one server thread runs every device callback (on_open, on_output_report,
// on_close). send_input is safe from any thread; holder_mutex_ guards the holder's socket.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "usb/virtual_device.h"

namespace usb {

class EmulatorSocketServer : public InputReportSink {
public:
  explicit EmulatorSocketServer(std::shared_ptr<VirtualDevice> device, uint16_t vid = EMULATOR_VID,
                                uint16_t pid = EMULATOR_PID);
  ~EmulatorSocketServer() override;
  EmulatorSocketServer(const EmulatorSocketServer&) = delete;
  EmulatorSocketServer& operator=(const EmulatorSocketServer&) = delete;

  // Listens on dir/name.sock, creating dir (mode 0700) when missing. A stale file left by a
  // killed process is replaced; a live device of the same name makes it fail. On failure
  // returns false with a plain-words reason in *error.
  bool start(const std::string& dir, const std::string& name, std::string* error);
  // Lets the holder go, removes the socket file and joins the server thread. The host sees
  // the device unplugged.
  void stop();

  void send_input(const Report& report) override;

  const std::string& socket_path() const { return socket_path_; }
  bool held() const { return holder_fd_ >= 0; }

private:
  void run();
  void admit(int fd);
  void read_holder();
  void drop_holder();

  std::shared_ptr<VirtualDevice> device_;
  uint16_t vid_;
  uint16_t pid_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;

  std::mutex holder_mutex_;
  std::atomic<int> holder_fd_{-1};
  Report partial_{};  // the server thread's alone
  size_t have_ = 0;
};

// Creates dir (its parent must exist) with mode 0700, or checks that the existing one is a
// folder of this user's that nobody else may write: in /tmp another user could have made it
// first. False with a reason otherwise.
bool prepare_socket_dir(const std::string& dir, std::string* error);

}  // namespace usb
