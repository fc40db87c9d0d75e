#include "start/application.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/i18n.h"
#include "desktop/desktop_app.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/stop_signals.h"
#include "platform/tcp_sockets.h"
#include "platform/trace.h"

namespace {
constexpr const char* DESCRIPTION = "Host for the QEN in-circuit emulator and OTP programmer.";

struct Option {
  const char* name;     // without the leading "--"
  const char* value;    // the value's name, nullptr for a switch
  const char* help;
};
constexpr Option OPTIONS[] = {
    {"help", nullptr, "Displays help on commandline options."},
    {"version", nullptr, "Displays version information."},
    {"log-stdout", nullptr, "Also write every log line to stdout."},
    {"log-file", "FILE", "Also append every log line to FILE."},
    {"trace", nullptr, "Write the debug trace to stderr."},
    {"port", "PORT", "Listen for debuggers on this TCP port (default 8000; 0: a free port, printed on stdout)."},
    {"listen", "ADDR",
     "Listen for debuggers on this address (default 127.0.0.1; 0.0.0.0 for every interface, where other computers "
     "are taken only with --allow-other-users: the debug protocol has no login)."},
    {"allow-other-users", nullptr,
     "Take debuggers of every user of this computer (and, with --listen, of other computers); by default only "
     "this user's programs may connect."},
    {"virtual-emulator", nullptr,
     "Plug in a virtual emulator (optionally with a SCENARIO file) before the device count: "
     "--virtual-emulator[=SCENARIO]."},
    {"emu-trace", "FILE", "Write the virtual emulator's trace (JSON Lines) to FILE."},
#ifdef _WIN32
    {"no-hid", nullptr, "Do not look for USB emulators (virtual ones only)."},
#else
    {"no-hid", nullptr, "Do not look for emulators on hidraw (virtual ones only)."},
#endif
    {"lang", "zh|en",
     "The interface's language (default: the one chosen last in the menu, else the system's: Chinese for zh, "
     "English otherwise)."},
};

void print_help() {
  std::printf("Usage: vuv [options] [FILE]\n%s\n%s\n\nOptions:\n", DESCRIPTION, platform::AppDesktop::HELP_NOTE);
  for (const Option& o : OPTIONS) {
    // The string_view makes == compare characters; two plain char pointers would compare
    // addresses.
    std::string left = std::string(o.name == std::string_view("help") ? "-h, --" : o.name == std::string_view("version") ? "-v, --" : "--") + o.name;
    if (o.value) left += std::string(" <") + o.value + ">";
    std::printf("  %-26s %s\n", left.c_str(), o.help);
  }
  if (const char* const* option = platform::AppDesktop::HELP_OPTION; option[0])
    std::printf("  %-26s %s\n", option[0], option[1]);
  std::printf("\nArguments:\n  %-26s %s\n", "FILE", "Emulation file (Intel HEX) to take as if chosen with the browse button.");
}

// Expects the bare name, without dashes or "=value", and matches it whole: "log" does not find
// "log-file".
const Option* find_option(std::string_view name) {
  for (const Option& o : OPTIONS)
    if (name == o.name) return &o;
  return nullptr;
}

// The files named for vuv's output must be regular files it can write (made when missing): a
// pipe or a device would hold the start in its open or lose every line. Refused before anything
// starts, as a bad option is, rather than found out once the window runs.
bool refused_output_file(const char* option, const std::string& path) {
  if (path.empty()) return false;
  std::string reason;
  if (std::FILE* file = platform::open_regular_file(path, platform::OutputFile::Append, &reason)) {
    std::fclose(file);
    return false;
  }
  std::fprintf(stderr, "vuv: --%s %s: %s\n", option, path.c_str(), reason.c_str());
  return true;
}

// The result is false in every case, so parse() can report and leave in one return statement.
bool usage_error(int* exit_code, const std::string& text) {
  std::fprintf(stderr, "vuv: %s\nTry 'vuv --help'.\n", text.c_str());
  *exit_code = 2;
  return false;
}

// The display toolkit's own options (each with a value), which it takes out of the command line
// before vuv reads it.
constexpr std::string_view TOOLKIT_OPTIONS[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                                "style", "stylesheet", "session", "display", "geometry",
                                                "qwindowgeometry", "qwindowtitle", "qwindowicon"};

// Help, the version and an option nobody knows need no window: their text comes before
// anything a display would print.
bool asks_only_for_text(int argc, char** argv) {
  // Bad values are not noticed here: "--port abc" yields false, and parse() reports it once the
  // desktop exists.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help" || a == "-v" || a == "--version" || a == "--help-all") return true;
    if (a == "--") return false;
    if (a.size() < 2 || a[0] != '-') continue;
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    const bool has_value = body.find('=') != std::string_view::npos;
    body = body.substr(0, body.find('='));
    const Option* option = find_option(body);
    const bool toolkit = std::find(std::begin(TOOLKIT_OPTIONS), std::end(TOOLKIT_OPTIONS), body) != std::end(TOOLKIT_OPTIONS);
    if (!option && !toolkit) return true;
    // Skipping the value keeps it from being read as an option: in "--log-file -v" the "-v" is a
    // file name, not a request for the version. "--log-file=x" carries its value along, so nothing
    // is skipped.
    if (!has_value && body != "virtual-emulator" && ((option && option->value) || toolkit)) ++i;  // its value
  }
  return false;
}
}  // namespace

bool CDOVEREApp::parse(const std::vector<std::string>& arguments, CommandLine* line, int* exit_code) {
  StartOptions& start = line->start;
  std::vector<std::string> files;
  std::string port_text = "8000";
  bool listen_given = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help" || argument == "--help-all") {
      print_help();
      *exit_code = 0;
      return false;
    }
    if (argument == "-v" || argument == "--version") {
      std::printf("vuv %s (%s)\n", VUV_VERSION_TEXT, VUV_PACKAGE_VERSION);
      *exit_code = 0;
      return false;
    }
    if (argument.size() < 2 || argument[0] != '-' || argument == "-") {
      files.push_back(argument);
      continue;
    }
    if (argument == "--") {
      files.insert(files.end(), arguments.begin() + long(i) + 1, arguments.end());
      break;
    }
    // --name, --name=value or -name (one dash is taken as two)
    std::string_view body = std::string_view(argument).substr(argument[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const Option* option = find_option(body);
    if (!option) return usage_error(exit_code, "Unknown option '" + std::string(body) + "'.");
    // --virtual-emulator takes an optional value, given only with '='.
    if (body == "virtual-emulator") {
      start.virtual_emulator = true;
      start.scenario = value.value_or("");
      continue;
    }
    if (option->value && !value) {
      if (i + 1 >= arguments.size()) return usage_error(exit_code, "Missing value after '" + argument + "'.");
      value = arguments[++i];
    } else if (!option->value && value) {
      return usage_error(exit_code, "Unexpected value after '--" + std::string(body) + "'.");
    }
    if (body == "log-stdout") start.log_stdout = true;
    else if (body == "log-file") start.log_file = *value;
    else if (body == "trace") line->trace = true;
    else if (body == "port") { port_text = *value; line->port_given = true; }
    else if (body == "listen") { start.listen_address = *value; listen_given = true; }
    else if (body == "emu-trace") start.emu_trace = *value;
    else if (body == "no-hid") start.with_hid = false;
    else if (body == "allow-other-users") start.allow_other_users = true;
    else if (body == "lang") {
      i18n::Language language;
      if (!i18n::parse_language(*value, &language)) return usage_error(exit_code, "--lang takes zh or en, not \"" + *value + "\"");
      start.language = *value;
    }
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535 || port_text[0] == '-')
    return usage_error(exit_code, "--port takes a number from 0 to 65535");
  if (files.size() > 1) return usage_error(exit_code, "at most one FILE");
  // The listener takes addresses, not names: a typo would only show as a failed start-up.
  if (listen_given && !platform::is_ip_address(start.listen_address))
    return usage_error(exit_code, "--listen takes an IPv4 or IPv6 address of this computer, not \"" + start.listen_address + "\"");
  start.port = uint16_t(port);
  if (!files.empty()) start.file = files.front();
  return true;
}

int CDOVEREApp::run(int argc, char** argv) {
  const bool text_only = asks_only_for_text(argc, argv);
  platform::AppDesktop desktop(argc, argv, text_only);
  CommandLine line;
  int exit_code = 0;
  if (!parse(desktop.arguments(), &line, &exit_code) || text_only) return exit_code;
  if (refused_output_file("log-file", line.start.log_file) || refused_output_file("emu-trace", line.start.emu_trace))
    return 2;
  platform::set_trace_enabled(line.trace);
  // One VUV per debugger port: a second start hands its file to the running one (the file
  // association opens files there), named absolutely as that one's current folder differs.
  const std::string file = line.start.file.empty() ? std::string() : platform::absolute_path(line.start.file);
  if (line.start.port != 0 && desktop.hand_over(line.start.port, file)) return 0;

  std::unique_ptr<DIREDAROvo> made;
  try {
    made = std::make_unique<DIREDAROvo>(line.start, compose(line.start), desktop.loop(), desktop.dialogs());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vuv: cannot open the window: %s\n", e.what());
    return EXIT_NO_WINDOW;
  }
  DIREDAROvo& window = *made;
  // From here a signal (on Windows the console's closing) ends the window as a confirmed close
  // box does: a burn past its first burn command is finished first.
  platform::StopSignals stop_signals(desktop.loop(), [&window](const platform::StopSignal& s) { window.on_stop_signal(s); });
  if (!stop_signals.error().empty())
    std::fprintf(stderr, "vuv: SIGTERM, SIGINT and SIGHUP end vuv at once, even mid-burn: %s\n", stop_signals.error().c_str());
  if (window.listening()) desktop.accept_hand_overs(window.dialog(), window.listen_port());
  // A port the system chose is known only now; whoever asked for a port needs to know that it
  // is this program that has it. The plain start keeps its window without a listener.
  if (line.port_given && !window.listening()) {
    // The window never shows: its last log line, the cause, goes with the message.
    std::string cause = window.log_pane().text();
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    cause.erase(0, cause.find_last_of('\n') + 1);
    std::fprintf(stderr, "vuv: cannot listen for debuggers on port %u: %s\n", unsigned(line.start.port), cause.c_str());
    return EXIT_NO_LISTENER;
  }
  // Said whenever it listens: a headless run has no other place that names its port.
  if (window.listening()) {
    std::printf("vuv: listening for debuggers on port %u\n", unsigned(window.listen_port()));
    std::fflush(stdout);
  }
  window.dialog().set_visible(true);
  desktop.dialogs().run(window.dialog());
  return window.exit_status();
}
