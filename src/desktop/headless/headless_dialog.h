#pragma once
// A dialog backend that draws nothing: every control's state is data taken from the template,
// and tests act as the user would (click, choose, select a tab, type, close) and answer the
// boxes through settable functions. It follows the Qt backend's rules: a disabled or hidden
// control, or one in a hidden dialog, cannot be used; the selected tab's page is the one shown;
// without someone to ask (can_ask) no box opens and the answer is the default one.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/tab_pages.h"

namespace platform {

class HeadlessDialog : public Dialog, public DialogInspection {
public:
  HeadlessDialog(const DialogTemplate& dialog, DialogEvents& events);
  ~HeadlessDialog() override;

  void set_text(int id, std::string_view utf8) override;
  std::string text(int id) const override;
  void enable(int id, bool enabled) override;
  bool enabled(int id) const override;
  void show(int id, bool shown) override;
  bool shown(int id) const override;
  void set_progress(int id, int percent) override;
  int progress(int id) const override;
  void set_icon(int id, int icon) override;
  int icon(int id) const override;
  void set_text_colour(int id, uint32_t rgb) override;
  void append_text(int id, std::string_view utf8) override;
  void add_context_items(int id, std::span<const MenuItem> items) override;

  void add_tab(int id, std::string_view text) override;
  void set_tab_text(int id, int index, std::string_view text) override;
  void select_tab(int id, int index) override;
  int current_tab(int id) const override;
  std::unique_ptr<Dialog> create_page(const DialogTemplate& page, int tab, DialogEvents& events) override;

  void set_visible(bool visible) override;
  bool visible() const override;
  void set_caption(std::string_view utf8) override;
  void set_window_icon(int icon) override;
  void set_menu(std::span<const MenuEntry> menu) override;
  void check_menu_item(int command, bool checked) override;
  void set_shortcuts(std::span<const Shortcut> shortcuts) override;
  void set_task_progress(TaskProgress state, int percent) override;
  void end(int result) override;

  bool can_ask() const override;
  void message_box(std::string_view text) override;
  bool ask_yes_no(std::string_view question) override;
  std::string open_file(std::string_view filter) override;
  std::string save_file(std::string_view title, std::string_view default_name, std::string_view filter) override;
  bool open_document(std::string_view utf8_path) override;
  void run_modal(const DialogTemplate& dialog) override;

  // The user's side. Each returns whether it reached the logic.
  bool click(int id);                       // a button that exists, is enabled, shown and on screen
  bool choose(int command);                 // a menu command; a popup's item opens the popup first
  bool choose_context(int id, int command);  // an item added to a control's context menu
  bool user_selects_tab(int tab, int index);  // another tab of a usable tab control
  bool type_text(int id, std::string_view utf8);  // into a usable edit, then leaves it
  bool request_close(DialogEvents::CloseCause cause);  // ends the dialog when the logic agrees
  bool press_function_key(int n);           // F<n> on the dialog shown, when a shortcut has it
  bool press_ctrl_key(char letter);         // Ctrl+letter ('A'..'Z') likewise
  bool drop_file(const std::string& utf8_path);  // dropped on the dialog shown (or a page of it)

  // The answers a user would give; each box is also recorded.
  std::function<void(std::string_view text)> answer_message_box;
  std::function<bool(std::string_view question)> answer_yes_no;
  std::function<std::string(std::string_view filter)> answer_open_file;
  std::function<std::string(std::string_view title, std::string_view default_name, std::string_view filter)>
      answer_save_file;
  std::function<void(const DialogTemplate& dialog)> answer_modal;
  bool someone_to_ask = true;  // false: as on a machine without a display
  std::vector<std::string> boxes;      // message boxes and questions shown, in order
  std::vector<int> modal_dialogs;      // templates run modally, by number
  std::vector<std::string> opened_documents;  // every request to open one, in order
  bool documents_open = true;                 // false: as a desktop with no program for them

  // What the dialog shows.
  bool exists(int id) const;
  uint32_t text_colour(int id) const;
  std::vector<std::string> tabs(int id) const;
  HeadlessDialog* page(int tab, int index) const;  // nullptr when there is none
  bool checked(int command) const;
  const std::vector<MenuEntry>& menu() const { return menu_; }
  bool checkable(int command) const;
  std::vector<MenuItem> context_items(int id) const;  // texts valid while the menu's source lives
  const std::string& caption() const { return caption_; }
  int window_icon() const { return window_icon_; }
  TaskProgress task_state() const { return task_state_; }
  int task_percent() const { return task_percent_; }
  bool ended() const { return ended_; }
  int result() const { return result_; }

  void set_tooltip(int id, std::string_view utf8) override;
  std::string tooltip(int id) const;  // "" when the control has none

private:
  struct Control {
    ControlKind kind;
    std::string text;
    bool enabled = true;
    bool shown = true;
    int progress = 0;
    int icon = 0;
    uint32_t colour = 0;
    std::vector<std::string> tabs;
    int current_tab = 0;
    std::vector<MenuItem> context_items;
  };
  HeadlessDialog(HeadlessDialog* parent, int tab, const DialogTemplate& page, DialogEvents& events);
  Control* find(int id);
  const Control* find(int id) const;
  const Control* usable(int id) const;  // exists, enabled, shown, and the dialog on screen
  bool on_screen() const;
  void switch_pages(int tab);
  bool press_key(int function_key, char letter);
  HeadlessDialog& top();

  DialogEvents& events_;
  std::map<int, Control> controls_;
  friend class TabPages<HeadlessDialog>;
  TabPages<HeadlessDialog> tab_pages_{this};
  std::vector<MenuEntry> menu_;
  std::map<int, bool> checks_;  // checkable items: checked or not
  std::vector<Shortcut> shortcuts_;
  TaskProgress task_state_ = TaskProgress::None;
  int task_percent_ = 0;
  bool visible_ = false;
  std::string caption_;
  int window_icon_ = 0;
  bool ended_ = false;
  int result_ = 0;
  std::map<int, std::string> tooltips_;  // by control, only controls that exist
};

// Dialogs drawn by nothing, run on a real or fake event loop.
class HeadlessDialogFactory : public DialogFactory {
public:
  explicit HeadlessDialogFactory(EventLoop& loop) : loop_(loop) {}
  std::unique_ptr<Dialog> create_dialog(const DialogTemplate& dialog, DialogEvents& events) override;
  // Shows the dialog and serves the loop's events until the dialog ends.
  int run(Dialog& dialog) override;
  // The dialog created last (valid while it lives).
  HeadlessDialog* last() const { return last_; }

private:
  EventLoop& loop_;
  HeadlessDialog* last_ = nullptr;
};

}  // namespace platform
