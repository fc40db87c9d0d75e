/*
 * Supplies the data and the recorder on which the dialog tests build. Constant templates describe
 * the controls and menus from which a backend creates its dialog, and the ids tie a template entry
 * to the calls and log lines of a test. Events is handed to a dialog as its logic and turns each
 * callback into a line of text, so that a test can compare order and content in one step.
 */
#pragma once
// A small dialog, its two pages and a menu, shared by the tests of both backends.

#include <string>
#include <vector>

#include "platform/dialog_window.h"

namespace fixture {
using namespace platform;

// Controls, page controls and commands use separate ranges without overlap, so an id in a log line
// names one thing. Tests use 999 and 9999 as unknown controls, so those must stay free.
enum : int {
  GROUP = 10, PATH = 11, GO = 12, OFF_BUTTON = 13, HIDDEN_BUTTON = 14, TABS = 15, PANE = 16, BAR = 17, STATUS = 18,
  PAGE_BUTTON = 20, PAGE_RESULT = 21, PAGE_TEXT = 22,
  CMD_SOUND = 100, CMD_EXIT = 101, CMD_ABOUT = 102, CMD_SAVE = 103,
};

// The tests rely on the starting states here: OFF_BUTTON is disabled, and HIDDEN_BUTTON is hidden
// and carries icon 127.
inline constexpr ControlTemplate main_controls[] = {
    {GROUP, ControlKind::GroupBox, "group", 0, 0, 200, 20},
    {PATH, ControlKind::Edit, "path", 5, 5, 100, 12},
    {GO, ControlKind::PushButton, "go", 110, 5, 30, 12},
    {OFF_BUTTON, ControlKind::PushButton, "off", 145, 5, 20, 12, CF_DISABLED},
    {HIDDEN_BUTTON, ControlKind::IconButton, "", 170, 5, 20, 12, CF_HIDDEN, 127},
    {TABS, ControlKind::TabControl, "", 5, 25, 150, 120},
    {PANE, ControlKind::LogEdit, "", 160, 25, 100, 120, CF_GROW_RIGHT | CF_GROW_DOWN},
    {BAR, ControlKind::Progress, "", 5, 150, 150, 8},
    {STATUS, ControlKind::FramedLabel, "Static", 0, 160, 260, 12, CF_MOVE_DOWN | CF_GROW_RIGHT},
};
inline constexpr ControlTemplate page_controls[] = {
    {PAGE_BUTTON, ControlKind::PushButton, "page", 3, 3, 60, 20},
    {PAGE_RESULT, ControlKind::IconButton, "", 70, 3, 30, 30, CF_FLAT},
    {PAGE_TEXT, ControlKind::Label, "", 70, 40, 60, 12, CF_CENTER | CF_EMPHASIS},
};
inline constexpr MenuItem system_items[] = {{"sound", CMD_SOUND}, {"exit", CMD_EXIT}};
// An entry either opens a popup, with command 0 and a list of items, or is a command itself, with
// an empty list. CMD_SAVE is left out on purpose of the tests that expect it to be refused.
inline constexpr MenuEntry menu[] = {{"system", 0, system_items}, {"about", CMD_ABOUT, {}}};
inline constexpr MenuItem context_items[] = {{"save", CMD_SAVE}};

inline const DialogTemplate main_dialog{1, "caption", 270, 180, main_controls};
inline const DialogTemplate page_dialog{2, "", 140, 90, page_controls};

// Records what the dialog told its logic, in order.
class Events : public DialogEvents {
public:
  void on_command(int id) override { log.push_back("command " + std::to_string(id)); }
  void on_edit_done(int id) override { log.push_back("edit " + std::to_string(id)); }
  void on_tab_selected(int tab, int index) override {
    log.push_back("tab " + std::to_string(tab) + " " + std::to_string(index));
    // The line is logged before the hook runs, so a hook can already find it. An empty hook is
    // skipped, since calling an empty std::function throws.
    if (on_tab) on_tab();
  }
  void on_menu_popup(int popup) override { log.push_back("popup " + std::to_string(popup)); }
  void on_file_handed_over(const std::string& path) override { log.push_back("handed " + path); }
  void on_file_dropped(const std::string& path) override { log.push_back("dropped " + path); }
  // With allow_close at its default of false, a dialog refuses to close until a test permits it,
  // and the request is logged either way. A cause other than Escape is logged as "close box".
  bool on_close_request(CloseCause cause) override {
    log.push_back(cause == CloseCause::Escape ? "close escape" : "close box");
    return allow_close;
  }
  std::vector<std::string> log;
  bool allow_close = false;
  std::function<void()> on_tab;
};

}  // namespace fixture
