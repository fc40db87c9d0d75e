#pragma once
// The real window with the emulator link: its log read back as messages (the text of each
// time-stamped line), waits that keep the window serving its workers, and the ISP page's
// connection controls.

#include <QAbstractButton>

#include <cctype>
#include <string>
#include <vector>

#include "res/templates.h"
#include "desktop/qt/qt_message_window.h"
#include "window_fixture.h"

namespace gui_link {

inline constexpr int WAIT_MS = 5000;

inline constexpr const char* START_MESSAGE =
    "VUV V0.008 Start\r\n\t确认电脑与仿真器通过USB线连接.\r\n\t请打开需要仿真的HEX文件！";
inline constexpr const char* CONNECT_TEXT = "仿真器连接";
inline constexpr const char* DISCONNECT_TEXT = "仿真器断开";

// The pane's text split into messages: each line is "HH:MM:SS " + message + CR LF, and a
// message may itself hold CR LF (the start message), so a line ends only where the next stamp
// begins.
inline std::vector<std::string> log_messages(const std::string& text) {
  auto stamp_at = [&](size_t p) {
    if (p + 9 > text.size()) return false;
    for (size_t i : {0, 1, 3, 4, 6, 7})
      if (!std::isdigit(static_cast<unsigned char>(text[p + i]))) return false;
    return text[p + 2] == ':' && text[p + 5] == ':' && text[p + 8] == ' ';
  };
  std::vector<std::string> messages;
  size_t p = 0;
  while (p < text.size()) {
    if (!stamp_at(p)) {
      messages.push_back("<no time stamp>" + text.substr(p));
      break;
    }
    const size_t start = p + 9;
    size_t end = start;
    for (;;) {
      end = text.find("\r\n", end);
      if (end == std::string::npos || end + 2 == text.size() || stamp_at(end + 2)) break;
      end += 2;
    }
    if (end == std::string::npos) {
      messages.push_back(text.substr(start) + "<no line end>");
      break;
    }
    messages.push_back(text.substr(start, end - start));
    p = end + 2;
  }
  return messages;
}

class LinkWindowTest : public WindowTest {
protected:
  std::vector<std::string> messages() { return log_messages(log()); }
  // Later checks look only at what is logged from here on.
  void mark() { mark_ = messages().size(); }
  std::vector<std::string> since_mark() {
    std::vector<std::string> all = messages();
    return std::vector<std::string>(all.begin() + std::min(mark_, all.size()), all.end());
  }
  // The first messages since the mark; the receiver's own lines may follow them.
  std::vector<std::string> first_since_mark(size_t count) {
    std::vector<std::string> all = since_mark();
    if (all.size() > count) all.resize(count);
    return all;
  }
  // Serves the window until a message beginning with `start` is logged after the mark.
  bool wait_for(const std::string& start, int timeout_ms = WAIT_MS) {
    return platform::wait_serving_events(
        [&] {
          for (const std::string& m : since_mark())
            if (m.rfind(start, 0) == 0) return true;
          return false;
        },
        timeout_ms);
  }
  // A connection's receiver is up once it has logged the emulator's answer to the connect
  // command; after that the link is idle.
  bool wait_receiver_lines() { return wait_for("芯片初始化成功！"); }

  std::string connect_text() { return window_->isp().controls().text(res::IDC_CONNECT); }
  bool state_enabled() { return window_->isp().controls().enabled(res::IDC_STATE); }
  bool burn_enabled() { return window_->isp().controls().enabled(res::IDC_BURN); }
  bool link_active() { return window_->link_state().link_active; }
  bool receiver_alive() { return window_->link_state().receiver_alive; }

  void expect_connected() {
    EXPECT_TRUE(link_active());
    EXPECT_TRUE(receiver_alive());
    EXPECT_EQ(connect_text(), DISCONNECT_TEXT);
    EXPECT_TRUE(state_enabled());
    EXPECT_TRUE(burn_enabled());
  }
  void expect_disconnected() {
    EXPECT_FALSE(link_active());
    EXPECT_FALSE(receiver_alive());
    EXPECT_EQ(connect_text(), CONNECT_TEXT);
    EXPECT_FALSE(state_enabled());
    EXPECT_FALSE(burn_enabled());
  }

  size_t mark_ = 0;
};

using Messages = std::vector<std::string>;

// What a connection made from the disconnected state logs, after its own count line.
inline const Messages CONNECT_LINES = {"共找到1个设备!", "打开设备成功!", "设备打开正常!\n", "USB设备已打开!"};
// What the removal of the emulator in use logs.
inline const Messages REMOVAL_LINES = {"USB设备被拔出!", "设备被拔出!", "共找到0个设备!", "USB设备已关闭!"};

inline Messages concat(Messages a, const Messages& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace gui_link
