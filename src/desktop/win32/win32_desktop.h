#pragma once
// The native Windows application behind `vuv`, for a main that includes no Windows header
// (same shape as QtDesktop): it starts Winsock and the common controls, makes the process aware
// of each monitor's DPI, installs the system beep and reads the command line as UTF-8. Started
// from a console, it prints there (a GUI program has none of its own).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace platform {

class Win32Desktop {
public:
  // text_only: the program only prints (--help, --version): dialogs() must not be used. argc
  // and argv are not read: the command line comes from the system in UTF-16. Throws
  // std::runtime_error when Winsock cannot start.
  Win32Desktop(int& argc, char** argv, bool text_only);
  ~Win32Desktop();
  Win32Desktop(const Win32Desktop&) = delete;
  Win32Desktop& operator=(const Win32Desktop&) = delete;

  EventLoop& loop();
  DialogFactory& dialogs();  // throws std::logic_error when text_only
  // The command line, the program's name first, UTF-8.
  std::vector<std::string> arguments() const;
  // One program per debugger port in a desktop session (win32_hand_over.h): hands the running
  // one the file ("" for none) and brings it to the front; true when it took it.
  bool hand_over(uint16_t port, const std::string& utf8_path);
  // The dialog, made by dialogs(), takes later starts' files for port.
  void accept_hand_overs(Dialog& main_dialog, uint16_t port);

  // What vuv --help says of this desktop, and its own option (none).
  static constexpr const char* HELP_NOTE = "--log-stdout also writes the log to the console vuv was started from.";
  static constexpr const char* HELP_OPTION[2] = {nullptr, nullptr};

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
