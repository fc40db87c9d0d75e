#pragma once
// The main window: the one dialog of the application. It owns the state the subsystems share
// and receives every custom message; its handlers run on the user-interface thread.

#include <QDialog>
#include <QString>

#include <memory>

#include "app/pages.h"
#include "platform/log_pane.h"
#include "platform/qt_message_window.h"

class LogView;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QTimer;

namespace platform {
class TabControl;
}

struct StartOptions {
  QString program_dir;      // the executable's folder; empty: the running executable's
  QString settings_dir;     // the settings file's folder; empty: see settings_folder()
  bool log_stdout = false;  // echo every log line to stdout
};

class DIREDAROvo : public QDialog {
  Q_OBJECT
public:
  explicit DIREDAROvo(StartOptions options, QWidget* parent = nullptr);
  ~DIREDAROvo() override;

  platform::MessageWindow& window() { return *window_; }
  platform::LogPane& log_pane();
  QWidget* control(int id) const;
  CMyISP& isp() { return *isp_; }
  CMyFuse& fuse() { return *fuse_; }
  CMyBoot& boot() { return *boot_; }
  platform::TabControl& tabs() { return *tabs_; }
  QMenuBar* menu_bar() const { return menu_bar_; }

  const QString& emulation_file_path() const { return emulation_file_path_; }
  const QString& settings_file_path() const { return settings_file_path_; }
  bool sound_prompt() const { return sound_prompt_; }
  bool timer_running() const;

  // The handlers of the custom messages, on the user-interface thread.
  intptr_t dispatch(unsigned msg, uintptr_t wparam, intptr_t lparam);
  // Menu commands by number.
  void on_command(int command);

protected:
  void done(int result) override;

private:
  void build_controls();
  void build_menu();
  void start_up();
  void read_settings();
  void place_pages();
  void on_tab_selected(int index);
  void update_popup(QMenu* popup);
  intptr_t show_result(int icon);
  void on_timer();
  void shut_down();

  StartOptions options_;
  std::unique_ptr<platform::QtMessageWindow> window_;
  std::map<int, QWidget*> controls_;
  std::unique_ptr<LogView> log_;

  QString emulation_file_path_;
  QString settings_file_path_;
  bool sound_prompt_ = false;

  QMenuBar* menu_bar_ = nullptr;
  platform::TabControl* tabs_ = nullptr;
  CMyISP* isp_ = nullptr;
  CMyFuse* fuse_ = nullptr;
  CMyBoot* boot_ = nullptr;
  QTimer* timer_ = nullptr;
  bool shut_down_ = false;
};

// Where the settings file lives: beside the executable, or in the user's configuration
// folder when the executable's folder cannot be written (an installed program).
QString settings_folder(const QString& program_dir);

void ui_log(DIREDAROvo& window, const char* format, ...) __attribute__((format(printf, 2, 3)));
