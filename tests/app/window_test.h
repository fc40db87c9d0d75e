#pragma once
// A main window on the test event loop, started in its own temporary program folder (so that
// each test has its own settings file), and driven as the user drives it: clicks on the shown
// window, the loop's time moved by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "child_process.h"
#include "platform/paths.h"
#include "res/templates.h"
#include "test_window.h"
#include "window_actions.h"

namespace app_test {

class WindowTest : public ::testing::Test {
protected:
  WindowTest() : dir_(test_support::make_temp_dir("vuv-window-")) {}
  ~WindowTest() override {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(dir_), ignored);
  }

  void start(StartOptions options = {}) {
    if (options.program_dir.empty()) options.program_dir = dir_;
    if (options.port == 8000) options.port = 0;
    options.with_hid = false;  // only the virtual devices a test makes itself
    if (options.socket_dir.empty()) options.socket_dir = path("sockets");
    if (options.session_log_dir.empty()) options.session_log_dir = path("logs");
    host_ = std::make_unique<TestWindowHost>(options, follow_system_language_);
    window_ = &host_->window();
  }
  void stop() {
    host_.reset();
    window_ = nullptr;
  }
  platform::TestEventLoop& loop() { return host_->loop(); }
  // Serves the window's events, and waits for the worker threads' calls, until done().
  void wait_until(const std::function<bool()>& done) { loop().run_until(done); }

  // A path in the test's folder.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The same as the system writes it (backslashes on Windows): how the window names a path it
  // made absolute or found itself.
  std::string native(const std::string& name) const {
    return platform::utf8_path(platform::native_path(path(name)).make_preferred());
  }
  std::string log() { return window_->log_pane().text(); }
  bool click(platform::Dialog& page, int id) { return window_actions::click(*window_, page, id); }
  void select_tab(int index) { window_actions::select_tab(*window_, index); }
  static platform::HeadlessDialog& headless(platform::Dialog& dialog) {
    return static_cast<platform::HeadlessDialog&>(dialog);
  }

  bool follow_system_language_ = false;  // else Chinese unless the options name a language
  std::string dir_;
  std::unique_ptr<TestWindowHost> host_;
  DIREDAROvo* window_ = nullptr;
};

}  // namespace app_test
