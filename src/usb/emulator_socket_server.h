#pragma once
// The device end of the vuv-emu socket: listens on one socket file in the runtime folder,
// lets one host hold the device at a time (a second is refused with the sharing-violation
// error), answers probes, and carries 64-byte reports between the holder and the device.
//
// Threads: one server thread runs every device callback (on_open, on_output_report,
// on_close). send_input is safe from any thread; holder_mutex_ guards the holder's socket,
// which only the server thread replaces (and stop, once that thread has ended).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/local_socket.h"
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
  bool held() const { return held_; }

private:
  void run();
  void admit(platform::LocalSocket client);
  void read_holder();
  void drop_holder();

  std::shared_ptr<VirtualDevice> device_;
  uint16_t vid_;
  uint16_t pid_;
  std::string socket_path_;
  platform::LocalServer server_;
  std::thread thread_;

  std::mutex holder_mutex_;
  platform::LocalSocket holder_;
  std::atomic<bool> held_{false};
  Report partial_{};  // the server thread's alone
  size_t have_ = 0;
};

}  // namespace usb
