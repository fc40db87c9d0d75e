#pragma once
// The real window on Qt with the emulator link: the link's checks, and waits that keep the
// window serving its workers.

#include <QAbstractButton>

#include <string>
#include <vector>

#include "res/templates.h"
#include "desktop/qt/qt_message_window.h"
#include "link_checks.h"
#include "window_fixture.h"

namespace gui_link {

inline constexpr int WAIT_MS = 5000;

using link_log::CONNECT_LINES;
using link_log::CONNECT_TEXT;
using link_log::concat;
using link_log::DISCONNECT_TEXT;
using link_log::log_messages;
using link_log::Messages;
using link_log::REMOVAL_LINES;
using link_log::START_MESSAGE;

class LinkWindowTest : public link_log::LinkChecks<WindowTest> {
protected:
  // Serves the window until a message beginning with `start` is logged after the mark.
  bool wait_for(const std::string& start, int timeout_ms = WAIT_MS) {
    return platform::wait_serving_events([&] { return logged_since_mark(start); }, timeout_ms);
  }
  // A connection's receiver is up once it has logged the emulator's answer to the connect
  // command; after that the link is idle.
  bool wait_receiver_lines() { return wait_for("芯片初始化成功！"); }
};

}  // namespace gui_link
