#pragma once
// Small stand-ins for the window and the emulator, shared by the USB tests.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "log/log_pane.h"
#include "usb/device_link.h"
#include "usb/status_dispatch.h"
#include "usb/virtual_device.h"
#include "receiver_events.h"
#include "stale_server.h"
#include "ui_window.h"

namespace usb_test {

// The log lines of a pane without their time stamps (every test runs at 00:00:00).
inline std::vector<std::string> log_lines(const logging::LogPane& pane) {
  std::vector<std::string> lines;
  const std::string text = pane.text();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    lines.push_back(line.size() >= 9 ? line.substr(9) : line);
    at = end + 2;
  }
  return lines;
}

// Local time fixed at midnight; ticks from `ticks`, or from the steady clock when empty
// (ScopedClock replaces tick_ms itself, so it cannot be the source).
inline platform::ScopedClock midnight_clock(std::function<uint32_t()> ticks = {}) {
  using namespace std::chrono;
  if (!ticks) ticks = [] { return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()); };
  return platform::ScopedClock(std::move(ticks), [] { return platform::LocalTime{0, 0, 0}; });
}

// What a killed vuv-emu leaves behind: a socket file nobody listens on. False when it cannot.
inline bool make_stale_socket(const std::string& file) { return test_support::make_stale_server_file(file); }

// What the link told its front end, as plain values.
class FakeLinkEvents : public usb::LinkEvents {
public:
  enum class Link { untold, up, down };
  void link_changed(bool up) override { link = up ? Link::up : Link::down; }
  void transfers_allowed(bool allowed) override { transfers = allowed; }

  Link link = Link::untold;
  bool transfers = false;
};

// An emulator that records what it is sent and answers only when told to.
class ScriptedDevice : public usb::VirtualDevice {
public:
  void on_open(usb::InputReportSink& host) override {
    std::lock_guard lock(mutex_);
    host_ = &host;
    ++opens;
  }
  bool on_output_report(const usb::Report& report) override {
    std::lock_guard lock(mutex_);
    received_.push_back(report);
    changed_.notify_all();
    return report[0] != refuse_kind;
  }
  void on_close() override {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
    ++closes;
  }

  // Sends an input report to the host holding the device (dropped when none).
  void send(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    usb::Report report{};
    for (auto [at, value] : bytes) report[at] = value;
    std::lock_guard lock(mutex_);
    if (host_) host_->send_input(report);
  }
  std::vector<usb::Report> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool wait_received(size_t count, int timeout_ms = 3000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= count; });
  }

  std::atomic<uint8_t> refuse_kind{0};  // output reports with this byte 0 are refused
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  usb::InputReportSink* host_ = nullptr;
  std::vector<usb::Report> received_;
};

}  // namespace usb_test
