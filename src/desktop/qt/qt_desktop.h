#pragma once
// The Qt application behind `vuv`, for a main that includes no Qt: it takes Qt's own options
// from the command line (e.g. -platform), names the application and installs the system beep.
// No Qt header here, so plain code may include it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace platform {

class QtDesktop {
public:
  // text_only: the program only prints (--help, --version): no windows, no display needed, and
  // dialogs() must not be used. Otherwise choose_platform runs first.
  QtDesktop(int& argc, char** argv, bool text_only);
  ~QtDesktop();
  QtDesktop(const QtDesktop&) = delete;
  QtDesktop& operator=(const QtDesktop&) = delete;

  EventLoop& loop();
  DialogFactory& dialogs();  // throws std::logic_error when text_only
  // The command line after Qt took its own options, the program's name first, UTF-8.
  std::vector<std::string> arguments() const;
  // Handing a file to a running program is the Windows desktop's (its file association opens
  // files in the running VUV); here every start runs on its own.
  bool hand_over(uint16_t /*port*/, const std::string& /*utf8_path*/) { return false; }
  void accept_hand_overs(Dialog& /*main_dialog*/, uint16_t /*port*/) {}

  // Without a display Qt cannot open a window and would abort: unless a platform is named (by
  // QT_QPA_PLATFORM or -platform) or a display is there, runs headless (Qt's offscreen
  // platform) and says so on stderr.
  static void choose_platform(int argc, char** argv);

  // What vuv --help says of this desktop, and its own option (name, help).
  static constexpr const char* HELP_NOTE =
      "Without a display it runs headless (Qt's offscreen platform); --log-stdout shows the log.";
  static constexpr const char* HELP_OPTION[2] = {"-platform <name>", "The desktop platform (for example offscreen)."};

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
