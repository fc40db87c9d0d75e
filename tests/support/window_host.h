#pragma once
// A main window as the tests and benchmarks build it: composed as the program composes it,
// over Qt's event loop, with dialogs that draw nothing (the window logic's tests) or with Qt
// widgets (what only the real backend can show).

#include <memory>

#include "start/application.h"
#include "desktop/headless/headless_dialog.h"
#include "desktop/qt/qt_dialog.h"
#include "desktop/qt/qt_event_loop.h"
#include "desktop/qt/qt_message_window.h"

enum class Widgets { Headless, Qt };

class WindowHost {
public:
  // Unless the options name a language, or follow_system says so, the window speaks Chinese
  // whatever this machine's language (the texts the tests expect).
  explicit WindowHost(StartOptions options, Widgets widgets = Widgets::Headless, bool follow_system = false) {
    if (options.language.empty() && !follow_system) options.language = "zh";
    if (widgets == Widgets::Qt)
      dialogs_ = std::make_unique<platform::QtDialogFactory>();
    else
      dialogs_ = std::make_unique<platform::HeadlessDialogFactory>(loop_);
    window_ = std::make_unique<DIREDAROvo>(options, CDOVEREApp::compose(options), loop_, *dialogs_);
    // As offscreen: nobody answers a box unless a test says what the user answers.
    if (widgets == Widgets::Headless) static_cast<platform::HeadlessDialog&>(window_->dialog()).someone_to_ask = false;
  }
  DIREDAROvo& window() { return *window_; }
  platform::QtEventLoop& loop() { return loop_; }
  // Closes the window as the program does at its end.
  void close() { window_.reset(); }

private:
  platform::QtEventLoop loop_;
  std::unique_ptr<platform::DialogFactory> dialogs_;
  std::unique_ptr<DIREDAROvo> window_;
};

// The controls of a dialog built by the headless factory, as a test drives them.
inline platform::HeadlessDialog& headless(platform::Dialog& dialog) { return static_cast<platform::HeadlessDialog&>(dialog); }
// The same built by the Qt factory.
inline platform::QtDialog& widgets(platform::Dialog& dialog) { return static_cast<platform::QtDialog&>(dialog); }
