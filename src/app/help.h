#pragma once
// The user guide (HTML) as the menu "帮助" and F1 open it: looked for relative to the program's
// folder, the installed layouts first and then the build tree, and opened by the desktop.

#include <functional>
#include <string>
#include <vector>

#include "platform/dialog_window.h"

namespace app {

inline constexpr const char* USER_GUIDE_FILE = "user-guide.html";
inline constexpr const char* HELP_NOT_FOUND = "找不到用户手册 %s，已查找: %s";
inline constexpr const char* HELP_OPEN_FAILED = "无法打开用户手册: %s";

// Where the guide may be, in the order looked at: <dir>/../doc (Windows' install), <dir>/../share/
// doc/vuv (Linux's install), <dir>/../../doc (the build tree's, for build/<preset>/src/start/vuv).
std::vector<std::string> user_guide_places(const std::string& program_dir);

// Opens the first guide found with the dialog's desktop. When there is none, or the desktop
// cannot open it, tell() gets one line saying so (naming where it looked); returns whether it opened.
bool open_user_guide(platform::Dialog& dialog, const std::string& program_dir,
                     const std::function<void(const std::string& text)>& tell);

}  // namespace app
