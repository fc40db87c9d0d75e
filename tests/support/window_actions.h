#pragma once
// What a test does to the main window as its user would, and what it reads of its buttons:
// shared by the window's fixtures on the test event loop and on Qt, both with dialogs that draw
// nothing.

#include "app/main_window.h"
#include "desktop/headless/headless_dialog.h"
#include "res/templates.h"

namespace window_actions {

// Selects a tab as the user would, on the window shown.
inline void select_tab(DIREDAROvo& window, int index) {
  window.dialog().set_visible(true);
  static_cast<platform::HeadlessDialog&>(window.dialog()).user_selects_tab(res::IDC_TAB, index);
}

// Clicks a control of a page as the user would: on the window shown with the page's tab
// selected. Nothing happens when the control is disabled or hidden.
inline bool click(DIREDAROvo& window, platform::Dialog& page, int id) {
  const platform::Dialog* pages[] = {&window.isp().controls(), &window.fuse().controls(), &window.boot().controls()};
  for (int tab = 0; tab < 3; ++tab)
    if (pages[tab] == &page && window.dialog().current_tab(res::IDC_TAB) != tab) select_tab(window, tab);
  window.dialog().set_visible(true);
  return static_cast<platform::HeadlessDialog&>(page).click(id);
}

inline bool download_buttons_enabled(DIREDAROvo& window) {
  const platform::DialogInspection& isp = platform::inspect(window.isp().controls());
  return isp.enabled(res::IDC_CONNECT) && isp.enabled(res::IDC_BURN);
}

inline bool firmware_buttons_enabled(DIREDAROvo& window) {
  const platform::DialogInspection& boot = platform::inspect(window.boot().controls());
  return boot.enabled(res::IDC_ENABLE_FIRMWARE) && boot.enabled(res::IDC_START_FIRMWARE);
}

}  // namespace window_actions
