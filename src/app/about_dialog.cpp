#include "app/about_dialog.h"

#include <algorithm>
#include <vector>

#include "app/result_line.h"
#include "app/translated.h"
#include "i18n/i18n.h"
#include "res/templates.h"

namespace {
constexpr const char* SESSION_LOG_CAPTION = "会话日志:";
constexpr const char* NO_SESSION_LOG = "(无)";
constexpr int LEFT = 14;
constexpr int LINE_HEIGHT = 10;
}  // namespace

// The session log's line under the box's own controls, the box widened to show the path whole.
void CAboutDlg::DoModal() {
  // In the window's language, its caption and OK button too.
  const TranslatedDialog about(res::about_dialog());
  const platform::DialogTemplate& source = about.get();
  const std::string path = session_log_.empty() ? std::string(i18n::tr(NO_SESSION_LOG)) : session_log_;
  const int path_width = (line_width(path) + 2) * 4;
  platform::DialogTemplate box = source;
  box.width = std::max(source.width, LEFT * 2 + path_width);
  box.height += 2 * LINE_HEIGHT;
  std::vector<platform::ControlTemplate> controls(source.controls.begin(), source.controls.end());
  const int top = source.height - 4;
  controls.push_back({0, platform::ControlKind::Label, i18n::tr(SESSION_LOG_CAPTION), LEFT, top, box.width - 2 * LEFT, 8});
  controls.push_back({0, platform::ControlKind::Label, path.c_str(), LEFT, top + LINE_HEIGHT, path_width, 8});
  box.controls = controls;
  owner_.run_modal(box);
}
