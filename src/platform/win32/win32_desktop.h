#pragma once
// The native Windows application behind `vuv`, for a main that includes no Windows header
// (same shape as QtDesktop): it starts Winsock and the common controls, makes the process aware
// of each monitor's DPI, installs the system beep and reads the command line as UTF-8.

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

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
