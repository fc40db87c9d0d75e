/*
 * Turns the command line into start settings and runs the main window with them. Requests for help
 * or version text take a short path with a QCoreApplication, which needs no display. Otherwise the
 * Qt platform is chosen first, then the QApplication is built, the arguments are parsed, and the
 * trace and beep hooks are set before the window exists. Both paths share parse, which reports its
 * own messages and hands back the exit code.
 */
#include "app/application.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QHostAddress>

#include <cstdio>
#include <string_view>

#include "platform/beep.h"
#include "platform/trace.h"

namespace {
constexpr const char* DESCRIPTION =
    "Host for the QEN in-circuit emulator and OTP programmer.\n"
    "Without a display it runs headless (Qt's offscreen platform); --log-stdout shows the log.";
}

// False means the program should end with *exit_code: 0 after printing help or the version, 2
// after a usage error. On true *exit_code is left as it was.
bool CDOVEREApp::parse(const QStringList& given, CommandLine* line, int* exit_code) {
  // --virtual-emulator takes an optional value, which the parser has no form for.
  QStringList arguments;
  // The value counts only when joined by '=': in "--virtual-emulator x.hex" the second word stays
  // behind as the positional FILE. section('=', 1) returns all after the first '=', so "=a=b"
  // gives "a=b", and no '=' gives an empty scenario.
  for (const QString& argument : given) {
    if (argument == "--virtual-emulator" || argument.startsWith("--virtual-emulator=")) {
      line->start.virtual_emulator = true;
      line->start.scenario = argument.section('=', 1);
    } else {
      arguments << argument;
    }
  }
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(DESCRIPTION));
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption log_stdout("log-stdout", "Also write every log line to stdout.");
  QCommandLineOption log_file("log-file", "Also append every log line to FILE.", "FILE");
  QCommandLineOption trace("trace", "Write the debug trace to stderr.");
  QCommandLineOption port("port", "Listen for debuggers on this TCP port (default 8000).", "PORT", "8000");
  QCommandLineOption listen("listen",
                            "Listen for debuggers on this address (default 127.0.0.1; 0.0.0.0 for every "
                            "interface: the debug protocol has no login).",
                            "ADDR");
  // Registered so that the help text lists it; the loop above has already taken it out of the
  // arguments.
  QCommandLineOption virtual_emulator("virtual-emulator",
                                      "Plug in a virtual emulator (optionally with a SCENARIO file) before the "
                                      "device count: --virtual-emulator[=SCENARIO].");
  QCommandLineOption emu_trace("emu-trace", "Write the virtual emulator's trace (JSON Lines) to FILE.", "FILE");
  QCommandLineOption no_hid("no-hid", "Do not look for emulators on hidraw (virtual ones only).");
  parser.addOptions({log_stdout, log_file, trace, port, listen, virtual_emulator, emu_trace, no_hid});
  parser.addPositionalArgument("FILE", "Emulation file (Intel HEX) to take as if chosen with the browse button.",
                               "[FILE]");
  // Unlike process(), parse() neither prints nor exits, so messages and exit codes stay in this
  // function's hands.
  if (!parser.parse(arguments)) {
    std::fprintf(stderr, "vuv: %s\n", qPrintable(parser.errorText()));
    *exit_code = 2;
    return false;
  }
  if (parser.isSet("help") || parser.isSet("help-all")) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    *exit_code = 0;
    return false;
  }
  if (parser.isSet("version")) {
    std::printf("vuv %s\n", VUV_VERSION_TEXT);
    *exit_code = 0;
    return false;
  }
  bool port_ok = false;
  const uint port_value = parser.value(port).toUInt(&port_ok);
  // The range is checked before the narrowing to uint16_t below, where 70000 would turn into 4464.
  // Port 0 is allowed and lets the system choose one.
  if (!port_ok || port_value > 65535 || parser.positionalArguments().size() > 1) {
    std::fprintf(stderr, "vuv: %s\n", !port_ok || port_value > 65535 ? "--port takes a number from 0 to 65535"
                                                                      : "at most one FILE");
    *exit_code = 2;
    return false;
  }
  // The listener takes addresses, not names: a typo would only show as a failed start-up.
  if (parser.isSet(listen) && QHostAddress(parser.value(listen)).isNull()) {
    std::fprintf(stderr, "vuv: --listen takes an IPv4 or IPv6 address of this computer, not \"%s\"\n",
                 qPrintable(parser.value(listen)));
    *exit_code = 2;
    return false;
  }
  line->start.port = uint16_t(port_value);
  // Empty when --listen is not given, since the option is declared without a default value.
  line->start.listen_address = parser.value(listen);
  if (!parser.positionalArguments().isEmpty()) line->start.file = parser.positionalArguments().first();
  line->start.log_stdout = parser.isSet(log_stdout);
  line->start.log_file = parser.value(log_file);
  line->start.emu_trace = parser.value(emu_trace);
  line->start.with_hid = !parser.isSet(no_hid);
  line->trace = parser.isSet(trace);
  return true;
}

namespace {
// Scans the raw argv because the answer decides which application class to create, before Qt can
// supply its argument list.
bool asks_only_for_text(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help" || a == "-v" || a == "--version" || a == "--help-all") return true;
  }
  return false;
}

// Without a display Qt cannot open a window and would abort: run headless instead.
void choose_platform(int argc, char** argv) {
  // Any one of these being non-empty leaves the choice to Qt, as does a -platform argument below.
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-platform") return;
  // Must be set before the QApplication is constructed, which is when Qt loads its platform
  // plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  std::fputs("vuv: no display, running headless (add --log-stdout to see the log)\n", stderr);
}
}  // namespace

int CDOVEREApp::run(int argc, char** argv) {
  CommandLine line;
  int exit_code = 0;
  if (asks_only_for_text(argc, argv)) {
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName("vuv");
    QCoreApplication::setApplicationVersion(VUV_VERSION_TEXT);
    // The result can be ignored: either way the program ends here with exit_code.
    parse(QCoreApplication::arguments(), &line, &exit_code);
    return exit_code;
  }
  choose_platform(argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName("vuv");
  QApplication::setApplicationVersion(VUV_VERSION_TEXT);
  // QApplication's constructor has by now removed the options Qt handles itself, such as
  // -platform, which the parser would reject as unknown.
  if (!parse(QApplication::arguments(), &line, &exit_code)) return exit_code;
  platform::set_trace_enabled(line.trace);
  platform::set_beep_handler([](platform::Beep) {
    // Queued to qApp, so a beep asked for on another thread sounds from the GUI thread's event
    // loop.
    QMetaObject::invokeMethod(qApp, [] { QApplication::beep(); }, Qt::QueuedConnection);
  });

  DIREDAROvo window(line.start);
  // A port the system chose is known only now; whoever asked for it needs it.
  if (line.start.port == 0 && window.listening()) {
    std::printf("vuv: listening for debuggers on port %u\n", unsigned(window.listen_port()));
    // Stdout to a pipe is buffered, so without the flush a program waiting for the port number
    // would not see it while the window runs.
    std::fflush(stdout);
  }
  window.show();
  window.exec();
  // The handler posts to qApp, which is destroyed when this function returns, so it is removed
  // first.
  platform::set_beep_handler(nullptr);
  return 0;
}
