#pragma once
// The dialog services the window logic is written against: a dialog built from a template,
// its controls found by number, tab pages as child dialogs, a menu bar with check marks, the
// system's boxes and file dialogs. A backend draws them (widgets, native windows, or plain data
// for tests). Every call belongs to the user-interface thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/dialog_template.h"

namespace platform {

// A key that chooses a command wherever the focus is in the dialog: the function key F<n>, or
// Ctrl with a letter.
struct Shortcut {
  int function_key;  // n of F<n>; 0 for a Ctrl key
  int command;
  char ctrl_letter = 0;  // 'A'..'Z': Ctrl+letter
};

// The state of a long task as the window's taskbar button shows it.
enum class TaskProgress { None, Normal, Error };

// What a dialog tells the logic behind it, on the user-interface thread.
class DialogEvents {
public:
  virtual ~DialogEvents() = default;
  // A button was clicked (by control number) or a menu or context-menu command chosen.
  virtual void on_command(int id) = 0;
  // A single-line edit was left or Enter pressed in it.
  virtual void on_edit_done(int /*id*/) {}
  // The user selected another tab of a tab control.
  virtual void on_tab_selected(int /*tab_control*/, int /*index*/) {}
  // A popup menu of the bar is about to open (its position on the bar): refresh check marks.
  virtual void on_menu_popup(int /*popup*/) {}
  // The close box or Esc: true lets the dialog end, false keeps it open.
  enum class CloseCause { CloseBox, Escape };
  virtual bool on_close_request(CloseCause /*cause*/) { return true; }
  // Another start of the program handed this one the file it was given (UTF-8, checked to be a
  // bounded, well-formed path); the top-level dialog hears it.
  virtual void on_file_handed_over(const std::string& /*utf8_path*/) {}
  // The user dropped a file onto the dialog or one of its pages (UTF-8; the first of several).
  virtual void on_file_dropped(const std::string& /*utf8_path*/) {}
};

// What a dialog shows that only tests read back. Every backend answers it from its own
// controls; the logic never reads it (it knows what it set).
class DialogInspection {
public:
  virtual ~DialogInspection() = default;
  virtual bool enabled(int id) const = 0;
  virtual bool shown(int id) const = 0;  // not hidden (the dialog itself may be)
  virtual int progress(int id) const = 0;
  virtual int icon(int id) const = 0;
  virtual bool visible() const = 0;
};

class Dialog {
public:
  virtual ~Dialog() = default;

  // Controls by number. A number the template does not hold is ignored (a text reads ""). The
  // logic reads back only the texts, which the user can change; what else it set, tests read
  // through DialogInspection.
  virtual void set_text(int id, std::string_view utf8) = 0;
  virtual std::string text(int id) const = 0;
  virtual void enable(int id, bool enabled) = 0;
  virtual void show(int id, bool shown) = 0;
  virtual void set_progress(int id, int percent) = 0;
  virtual void set_icon(int id, int icon) = 0;
  virtual void set_text_colour(int id, uint32_t rgb) = 0;
  // A log pane: adds text after what it holds and scrolls to the end (set_text replaces all).
  virtual void append_text(int id, std::string_view utf8) = 0;
  // Items added after a control's own context menu (the log pane's copy and select-all);
  // choosing one is a command.
  virtual void add_context_items(int id, std::span<const MenuItem> items) = 0;

  // Tab controls: headers added in order; select does not report a selection change.
  virtual void add_tab(int id, std::string_view text) = 0;
  virtual void set_tab_text(int id, int index, std::string_view text) = 0;
  virtual void select_tab(int id, int index) = 0;
  virtual int current_tab(int id) const = 0;
  // A child dialog without caption or border in the page area of tab control `tab`, hidden
  // until shown. Its events go to `events`.
  virtual std::unique_ptr<Dialog> create_page(const DialogTemplate& page, int tab, DialogEvents& events) = 0;

  // The dialog window itself.
  virtual void set_visible(bool visible) = 0;
  virtual void set_caption(std::string_view utf8) = 0;
  virtual void set_window_icon(int icon) = 0;
  virtual void set_menu(std::span<const MenuEntry> menu) = 0;
  virtual void check_menu_item(int command, bool checked) = 0;
  virtual void set_shortcuts(std::span<const Shortcut> shortcuts) = 0;
  // percent (0..100) counts with TaskProgress::Normal. A desktop without such a button
  // shows nothing.
  virtual void set_task_progress(TaskProgress /*state*/, int /*percent*/) {}
  // Ends the dialog's modal loop (Desktop::run returns result). Asks nothing.
  virtual void end(int result) = 0;

  // Whether someone can answer a box: false without a display or while the dialog is hidden.
  virtual bool can_ask() const = 0;
  // Modal boxes over this dialog; each returns once closed.
  virtual void message_box(std::string_view text) = 0;
  virtual bool ask_yes_no(std::string_view question) = 0;  // the default answer is no
  // The system's file dialogs; "" when cancelled. filter: "HEX (*.hex *.HEX);;All files (*)",
  // choices joined by ";;", each a name and its patterns in parentheses, separated by blanks.
  virtual std::string open_file(std::string_view filter) = 0;
  virtual std::string save_file(std::string_view title, std::string_view default_name, std::string_view filter) = 0;
  // Opens a document (the user guide) with the program the desktop has for it; false when
  // none could be started.
  virtual bool open_document(std::string_view utf8_path) = 0;
  // A modal dialog from a template, ended by its control 1 or its close box.
  virtual void run_modal(const DialogTemplate& dialog) = 0;

  // The text shown while the pointer rests on control id (a line shortened on the control is
  // shown whole there); "" removes it.
  virtual void set_tooltip(int id, std::string_view utf8) = 0;
};

// The inspection every backend's dialog offers (tests).
inline const DialogInspection& inspect(const Dialog& dialog) { return dynamic_cast<const DialogInspection&>(dialog); }

}  // namespace platform
