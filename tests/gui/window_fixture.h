#pragma once
// A main window started in its own temporary program folder, so that each test has its own
// settings file.

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "app/main_window.h"

class WindowTest : public ::testing::Test {
protected:
  void start(StartOptions options = {}) {
    if (options.program_dir.isEmpty()) options.program_dir = dir_.path();
    if (options.port == 8000) options.port = 0;  // any free port: tests run side by side
    // Only the virtual devices a test makes itself.
    options.with_hid = false;
    if (options.socket_dir.isEmpty()) options.socket_dir = dir_.filePath("sockets");
    window_ = std::make_unique<DIREDAROvo>(options);
  }
  QString path(const QString& name) const { return dir_.filePath(name); }
  std::string log() { return window_->log_pane().text(); }

  QTemporaryDir dir_;
  std::unique_ptr<DIREDAROvo> window_;
};
