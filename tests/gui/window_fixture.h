#pragma once
// A main window started in its own temporary program folder, so that each test has its own
// settings file.

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "res/templates.h"
#include "window_actions.h"
#include "window_host.h"

class WindowTest : public ::testing::Test {
protected:
  void start(StartOptions options = {}, Widgets widgets = Widgets::Headless) {
    if (options.program_dir.empty()) options.program_dir = dir_.path().toStdString();
    if (options.session_log_dir.empty()) options.session_log_dir = dir_.path().toStdString() + "/logs";
    if (options.port == 8000) options.port = 0;  // any free port: tests run side by side
    // Only the virtual devices a test makes itself.
    options.with_hid = false;
    if (options.socket_dir.empty()) options.socket_dir = dir_.filePath("sockets").toStdString();
    host_ = std::make_unique<WindowHost>(options, widgets, follow_system_language_);
    window_ = &host_->window();
  }
  void stop() {
    host_.reset();
    window_ = nullptr;
  }
  // A path in the test's folder, for Qt's file calls and the window's.
  QString path(const QString& name) const { return dir_.filePath(name); }
  std::string spath(const QString& name) const { return path(name).toStdString(); }
  std::string log() { return window_->log_pane().text(); }
  bool click(platform::Dialog& page, int id) { return window_actions::click(*window_, page, id); }
  void select_tab(int index) { window_actions::select_tab(*window_, index); }

  bool follow_system_language_ = false;  // else Chinese unless the options name a language
  QTemporaryDir dir_;
  std::unique_ptr<WindowHost> host_;
  DIREDAROvo* window_ = nullptr;
};
