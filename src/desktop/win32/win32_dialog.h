#pragma once
// The dialog services over native windows: each template becomes an in-memory dialog template
// (CreateDialogIndirectParamW), so dialog units follow the dialog font exactly as the system
// measures them; tab pages are child dialogs over their tab control's display area; the boxes
// and file dialogs are the system's. Everything runs on the user-interface thread.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/tab_pages.h"
#include "desktop/win32/win32_window.h"

struct HMENU__;
struct HICON__;
struct HFONT__;
struct HACCEL__;

namespace platform {

// The taskbar button's progress display (the system's ITaskbarList3; tests give their own).
class TaskbarProgress {
public:
  virtual ~TaskbarProgress() = default;
  virtual void set_state(win32::Hwnd window, TaskProgress state) = 0;
  virtual void set_value(win32::Hwnd window, int percent) = 0;  // 0..100
};
// The system's, created through COM; nullptr when the system has none (Wine may not).
std::unique_ptr<TaskbarProgress> system_taskbar();

// Dialog::open_file's filter in the system file dialogs' form: a name and its patterns (joined
// by ';') for each choice, every string ended by a NUL and the list by one more.
// *first_extension (when given) gets the first choice's extension, for a saved name without one.
std::wstring file_dialog_filter(std::string_view filter, std::wstring* first_extension = nullptr);

class Win32Dialog : public Dialog, public DialogInspection {
public:
  // The application's main dialog: a top-level window with a title, a close box and a
  // minimise box, hidden until shown; the user may make it larger than the template (controls
  // follow as their flags ask), never smaller.
  Win32Dialog(const DialogTemplate& dialog, DialogEvents& events);
  ~Win32Dialog() override;
  Win32Dialog(const Win32Dialog&) = delete;
  Win32Dialog& operator=(const Win32Dialog&) = delete;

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

  // Shows the dialog and runs its message loop until end (at once when end came first);
  // returns end's result.
  int run();

  // For tests and screenshots.
  win32::Hwnd hwnd() const { return hwnd_; }
  win32::Hwnd control(int id) const;  // nullptr for a number the template does not hold
  HMENU__* menu() const { return menu_; }
  // The control's context menu as a right click opens it (the caller destroys it), and what
  // choosing one of its commands does.
  HMENU__* context_menu(int id) const;
  void choose_context_command(int id, int command);
  // In place of the system's taskbar (before the first progress).
  void set_taskbar(std::unique_ptr<TaskbarProgress> taskbar);
  unsigned dpi() const { return dpi_; }

  // Exposed for the window procedures.
  void attach(win32::Hwnd hwnd) { hwnd_ = hwnd; }
  intptr_t on_message(unsigned msg, uintptr_t wparam, intptr_t lparam);
  bool on_control_context_menu(win32::Hwnd control, intptr_t lparam);

  void set_tooltip(int id, std::string_view utf8) override;
  std::string tooltip(int id) const;  // for tests: the tip's text, "" when the control has none

private:
  struct Control {
    ControlKind kind;
    win32::Hwnd hwnd = nullptr;
    int icon = 0;
    HICON__* icon_handle = nullptr;  // owned
    bool coloured = false;
    uint32_t colour = 0;  // 0xRRGGBB
    std::vector<MenuItem> context_items;
  };
  Win32Dialog(Win32Dialog* parent, int tab, const DialogTemplate& page, DialogEvents& events);
  void create(const DialogTemplate& dialog, unsigned long style, unsigned long ex_style, win32::Hwnd parent);
  void on_init(const DialogTemplate& dialog);
  Control* find(int id);
  const Control* find(int id) const;
  void on_command(int id, int code, win32::Hwnd from);
  void enter_pressed();
  bool close_requested(DialogEvents::CloseCause cause);
  void place_pages(int tab);
  void switch_pages(int tab);
  void silence();  // no event reaches the logic any more (tearing down)
  // The monitor's DPI changed: fonts, places and icons follow, the window takes `suggested`.
  void on_dpi_changed(unsigned dpi, const void* suggested_rect);
  // This dialog's controls (not its pages'): places scaled, fonts replaced, icons reloaded.
  void rescale(unsigned from_dpi, unsigned to_dpi, HFONT__* dialog_font);
  void reload_icons();
  void load_window_icons();
  const Win32Dialog& top() const;

  DialogEvents* events_;
  friend class TabPages<Win32Dialog>;
  TabPages<Win32Dialog> tab_pages_{this};  // for a page: the dialog whose tab control holds it
  const DialogTemplate* building_ = nullptr;  // the template while the dialog is created
  win32::Hwnd hwnd_ = nullptr;
  std::map<int, Control> controls_;
  struct TemplateIcon {
    win32::Hwnd hwnd;
    int icon;
    HICON__* handle;  // owned
  };
  std::vector<TemplateIcon> template_icons_;  // icons of controls without a number
  HMENU__* menu_ = nullptr;
  HICON__* window_icons_[2] = {nullptr, nullptr};  // big and small (owned)
  int window_icon_ = 0;
  HFONT__* emphasis_font_ = nullptr;  // owned
  HFONT__* dialog_font_ = nullptr;    // owned, once the DPI changed (before: the dialog manager's)
  unsigned dpi_ = 96;
  HACCEL__* accelerators_ = nullptr;  // owned
  // The controls that follow the window's size, with their places (client pixels) at the
  // template's size, and that size.
  struct Anchor {
    win32::Hwnd hwnd;
    Place place;
    unsigned flags;
  };
  std::vector<Anchor> anchors_;
  Place template_client_{0, 0, 0, 0};
  void follow_size(int width, int height);
  intptr_t smallest_size(intptr_t lparam) const;
  std::unique_ptr<TaskbarProgress> taskbar_;
  bool taskbar_looked_for_ = false;
  bool ended_ = false;
  int result_ = 0;
  win32::Hwnd tooltip_ = nullptr;  // the controls' tips, created with the first; owned by hwnd_
};

class Win32DialogFactory : public DialogFactory {
public:
  std::unique_ptr<Dialog> create_dialog(const DialogTemplate& dialog, DialogEvents& events) override;
  int run(Dialog& dialog) override;  // dialog must come from this factory
};

}  // namespace platform
