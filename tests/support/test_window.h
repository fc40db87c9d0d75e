#pragma once
// A main window on the test event loop: composed as the program composes it, with dialogs that
// draw nothing, and time that moves only when the test says. It needs no toolkit, so the window
// logic's tests build for Windows too and run under Wine.

#include <memory>

#include "app/main_window.h"
#include "desktop/headless/headless_dialog.h"
#include "desktop/headless/test_event_loop.h"
#include "start/application.h"

class TestWindowHost {
public:
  // Unless the options name a language, or follow_system says so, the window speaks Chinese
  // whatever this machine's language (the texts the tests expect).
  explicit TestWindowHost(StartOptions options, bool follow_system = false) : dialogs_(loop_) {
    if (options.language.empty() && !follow_system) options.language = "zh";
    window_ = std::make_unique<DIREDAROvo>(options, CDOVEREApp::compose(options), loop_, dialogs_);
    // As on a machine without a display: nobody answers a box unless a test says what the user
    // answers.
    static_cast<platform::HeadlessDialog&>(window_->dialog()).someone_to_ask = false;
  }
  DIREDAROvo& window() { return *window_; }
  platform::TestEventLoop& loop() { return loop_; }
  // Closes the window as the program does at its end.
  void close() { window_.reset(); }

private:
  platform::TestEventLoop loop_;
  platform::HeadlessDialogFactory dialogs_;
  std::unique_ptr<DIREDAROvo> window_;
};
