#pragma once
// The window's log read back as messages, and the messages the emulator link logs: shared by
// the link's tests on the test event loop and those that run vuv-emu beside the window.

#include <cctype>
#include <string>
#include <vector>

namespace link_log {

using Messages = std::vector<std::string>;

inline constexpr const char* START_MESSAGE =
    "VUV V0.008 Start\r\n\t确认电脑与仿真器通过USB线连接.\r\n\t请打开需要仿真的HEX文件！";
inline constexpr const char* CONNECT_TEXT = "仿真器连接";
inline constexpr const char* DISCONNECT_TEXT = "仿真器断开";

// What a connection made from the disconnected state logs, after its own count line.
inline const Messages CONNECT_LINES = {"共找到1个设备!", "打开设备成功!", "设备打开正常!\n", "USB设备已打开!"};
// What the removal of the emulator in use logs.
inline const Messages REMOVAL_LINES = {"USB设备被拔出!", "设备被拔出!", "共找到0个设备!", "USB设备已关闭!"};

inline Messages concat(Messages a, const Messages& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pane's text split into messages: each line is "HH:MM:SS " + message + CR LF, and a
// message may itself hold CR LF (the start message), so a line ends only where the next stamp
// begins.
inline Messages log_messages(const std::string& text) {
  auto stamp_at = [&](size_t p) {
    if (p + 9 > text.size()) return false;
    for (size_t i : {0, 1, 3, 4, 6, 7})
      if (!std::isdigit(static_cast<unsigned char>(text[p + i]))) return false;
    return text[p + 2] == ':' && text[p + 5] == ':' && text[p + 8] == ' ';
  };
  Messages messages;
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

}  // namespace link_log
