#pragma once
// The dialog services over Qt widgets: a QDialog with a menu bar over the template's controls
// (built by build_dialog), tab pages as child widgets of their tab control, QMessageBox and
// QFileDialog for the boxes. Everything runs on the user-interface thread.

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/tab_pages.h"

class QDialog;
class QFileDialog;
class QTranslator;
class QMenu;
class QMenuBar;
class QVBoxLayout;

namespace platform {

class TabControl;

class QtDialog : public Dialog, public DialogInspection {
public:
  // The application's main dialog: a top-level window with a title and a close box; the user may
  // make it larger than the template (controls follow as their flags ask), never smaller.
  QtDialog(const DialogTemplate& dialog, DialogEvents& events);
  ~QtDialog() override;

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
  void end(int result) override;

  bool can_ask() const override;
  void message_box(std::string_view text) override;
  bool ask_yes_no(std::string_view question) override;
  std::string open_file(std::string_view filter) override;
  std::string save_file(std::string_view title, std::string_view default_name, std::string_view filter) override;
  bool open_document(std::string_view utf8_path) override;
  void run_modal(const DialogTemplate& dialog) override;

  // Runs the modal loop until end (at once when end came first); returns end's result.
  int exec();

  // For tests and screenshots.
  QWidget* widget(int id) const;
  QMenuBar* menu_bar() const { return menu_bar_; }
  // The control's context menu as a right click at `at` opens it (the caller owns it).
  QMenu* context_menu(int id, QPoint at);
  QDialog* window() const;  // nullptr for a page
  QWidget* root() const { return root_; }

  void set_tooltip(int id, std::string_view utf8) override;

private:
  class Window;
  struct Page;
  QtDialog(QtDialog* parent, TabControl* tab_control, int tab, const DialogTemplate& page, DialogEvents& events);
  void build(const DialogTemplate& dialog);
  void connect_control(int id, QWidget* widget);
  void switch_pages(int tab);
  void place_pages(int tab);
  bool close_requested(DialogEvents::CloseCause cause);
  QWidget* ask_parent() const;

  DialogEvents& events_;
  friend class TabPages<QtDialog>;
  TabPages<QtDialog> tab_pages_{this};  // for a page: the dialog whose tab control holds it
  std::unique_ptr<QObject> context_;  // every connection's receiver: gone first when tearing down
  QPointer<QWidget> root_;  // the QDialog, or the page widget (then owned by its tab control)
  QWidget* client_ = nullptr;  // where the controls are
  QMenuBar* menu_bar_ = nullptr;
  std::map<int, QWidget*> controls_;
  std::map<int, std::vector<MenuItem>> context_items_;
  // The controls that follow the window's size, with their places at the template's size.
  struct Anchor {
    QWidget* widget;
    QRect place;
    unsigned flags;
  };
  std::vector<Anchor> anchors_;
  QSize template_size_;
  void follow_size(QSize size);
  bool adding_tab_ = false;
  bool ended_ = false;
  int result_ = 0;
  friend class Window;
};

// The dialog open_file runs, not yet shown: the choices of `filter` (see Dialog::open_file), one
// existing file. The desktop's own dialog stands in for it where the desktop has one.
std::unique_ptr<QFileDialog> make_open_dialog(QWidget* parent, std::string_view filter);

class QtDialogFactory : public DialogFactory {
public:
  QtDialogFactory();
  ~QtDialogFactory() override;
  std::unique_ptr<Dialog> create_dialog(const DialogTemplate& dialog, DialogEvents& events) override;
  int run(Dialog& dialog) override;  // dialog must come from this factory
  // Chinese: Qt's own Chinese texts (from the system's Qt translations) for its dialogs and
  // standard menus; English: Qt's built-in texts.
  void set_language(const char* code) override;

private:
  std::unique_ptr<QTranslator> qt_texts_;
  std::unique_ptr<QTranslator> file_kinds_;
};

}  // namespace platform
