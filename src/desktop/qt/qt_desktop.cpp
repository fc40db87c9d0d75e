/*
 * Owns the Qt application, its event loop and its dialog factory, and keeps their lifetimes in
 * order. The application is made first and destroyed last, because the other two work with it. A
 * text-only run has a QCoreApplication and no factory, and the missing factory is how the
 * destructor and dialogs() recognise such a run.
 */
#include "desktop/qt/qt_desktop.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "platform/beep.h"
#include "desktop/qt/qt_dialog.h"
#include "desktop/qt/qt_event_loop.h"

namespace platform {

struct QtDesktop::Impl {
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<QtEventLoop> loop;
  std::unique_ptr<QtDialogFactory> dialogs;
};

void QtDesktop::choose_platform(int argc, char** argv) {
  // A variable that is set but empty counts as not set.
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-platform") return;
  // Qt reads this while QApplication is being constructed, so it has to be set before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  std::fputs("vuv: no display, running headless (add --log-stdout to see the log)\n", stderr);
}

QtDesktop::QtDesktop(int& argc, char** argv, bool text_only) : impl_(std::make_unique<Impl>()) {
  if (text_only) {
    impl_->application = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    choose_platform(argc, argv);
    impl_->application = std::make_unique<QApplication>(argc, argv);
    impl_->dialogs = std::make_unique<QtDialogFactory>();
    set_beep_handler([](Beep) {
      // Sounds from any thread; QApplication::beep belongs to the user-interface thread.
      QMetaObject::invokeMethod(qApp, [] { QApplication::beep(); }, Qt::QueuedConnection);
    });
  }
  QCoreApplication::setApplicationName("vuv");
  QCoreApplication::setApplicationVersion(VUV_VERSION_TEXT);
  impl_->loop = std::make_unique<QtEventLoop>();
}

QtDesktop::~QtDesktop() {
  // The handler posts to qApp, so it is taken out while the application still exists. A text-only
  // run installed none.
  if (impl_->dialogs) set_beep_handler(nullptr);
  impl_->loop.reset();
  impl_->dialogs.reset();
  impl_->application.reset();
}

EventLoop& QtDesktop::loop() { return *impl_->loop; }

DialogFactory& QtDesktop::dialogs() {
  if (!impl_->dialogs) throw std::logic_error("QtDesktop: no dialogs in a text-only run");
  return *impl_->dialogs;
}

std::vector<std::string> QtDesktop::arguments() const {
  std::vector<std::string> result;
  for (const QString& argument : QCoreApplication::arguments()) result.push_back(argument.toStdString());
  return result;
}

}  // namespace platform
