#pragma once
// The application object: reads the command line, composes what the main window needs and runs
// it on the desktop until it closes.

#include <string>
#include <vector>

#include "app/main_window.h"

struct CommandLine {
  StartOptions start;
  bool trace = false;
  bool port_given = false;  // --port: whoever asked for the port needs it, or to know it is not had
};

class CDOVEREApp {
public:
  // A port given with --port that cannot be listened on ends the program with this status once
  // the log has said why (a script or an editor that started vuv for that port would otherwise
  // meet a window without a debugger listener, or another program on the port).
  static constexpr int EXIT_NO_LISTENER = 1;
  // A window that cannot be made (no display, say) ends the program with this status and one
  // line on stderr saying why, as a tool's own fault does, never with an abort.
  static constexpr int EXIT_NO_WINDOW = 6;
  // Parses the options (after the desktop has taken its own; arguments[0] is the program).
  // Prints help or version, or the usage error, and sets exit_code when the program should end
  // at once (0 after help or version, 2 after a usage error).
  static bool parse(const std::vector<std::string>& arguments, CommandLine* line, int* exit_code);
  // The window's parts: the USB environment (hidraw when asked, vuv-emu sockets, the in-process
  // bus) and the in-process virtual emulator's plug.
  static WindowParts compose(const StartOptions& options);
  int run(int argc, char** argv);
};
