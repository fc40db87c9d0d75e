#include "app/application.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

#include "platform/beep.h"
#include "platform/trace.h"

namespace {
constexpr const char* DESCRIPTION =
    "Host for the QEN in-circuit emulator and OTP programmer.\n"
    "Without a display, run with -platform offscreen (and --log-stdout to see the log).";
}

bool CDOVEREApp::parse(const QStringList& arguments, CommandLine* line, int* exit_code) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(DESCRIPTION));
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption log_stdout("log-stdout", "Also write every log line to stdout.");
  QCommandLineOption trace("trace", "Write the debug trace to stderr.");
  parser.addOptions({log_stdout, trace});
  if (!parser.parse(arguments)) {
    std::fprintf(stderr, "vuv: %s\n", qPrintable(parser.errorText()));
    *exit_code = 2;
    return false;
  }
  if (parser.isSet("help")) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    *exit_code = 0;
    return false;
  }
  if (parser.isSet("version")) {
    std::printf("vuv %s\n", VUV_VERSION_TEXT);
    *exit_code = 0;
    return false;
  }
  line->start.log_stdout = parser.isSet(log_stdout);
  line->trace = parser.isSet(trace);
  return true;
}

int CDOVEREApp::run(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("vuv");
  QApplication::setApplicationVersion(VUV_VERSION_TEXT);

  CommandLine line;
  int exit_code = 0;
  if (!parse(QApplication::arguments(), &line, &exit_code)) return exit_code;
  platform::set_trace_enabled(line.trace);
  platform::set_beep_handler([](platform::Beep) {
    QMetaObject::invokeMethod(qApp, [] { QApplication::beep(); }, Qt::QueuedConnection);
  });

  DIREDAROvo window(line.start);
  window.show();
  window.exec();
  platform::set_beep_handler(nullptr);
  return 0;
}
