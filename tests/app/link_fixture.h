#pragma once
// The window's emulator link on the test event loop: the link's checks, and waits that serve the
// window until a message is logged.

#include <string>

#include "link_checks.h"
#include "window_test.h"

namespace app_test {

using namespace link_log;

class LinkTest : public LinkChecks<WindowTest> {
protected:
  // Serves the window until a message beginning with `start` is logged after the mark.
  void wait_for(const std::string& start) {
    wait_until([&] { return logged_since_mark(start); });
  }
  // A connection's receiver is up once it has logged the emulator's answer to the connect
  // command; after that the link is idle.
  void wait_receiver_lines() { wait_for("芯片初始化成功！"); }
};

}  // namespace app_test
