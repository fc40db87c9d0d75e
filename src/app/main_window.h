#pragma once
// The main window: the one dialog of the application. It owns the state the subsystems share
// and receives every custom message; its handlers run on the user-interface thread. It is
// written against the platform's dialog and event-loop services and draws nothing itself.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/log_view.h"
#include "app/pages.h"
#include "app/reply_route.h"
#include "app/translated.h"
#include "debug/debug_server.h"
#include "i18n/i18n.h"
#include "image/download_buffer.h"
#include "image/file_watch.h"
#include "image/image_buffer.h"
#include "image/program_image.h"
#include "platform/desktop.h"
#include "platform/stop_signals.h"
#include "production/job.h"
#include "programming/burn_policy.h"
#include "programming/transfers.h"
#include "session/chip_memory.h"
#include "usb/device_link.h"
#include "usb/usb_environment.h"

struct StartOptions {
  std::string program_dir;   // the executable's folder; empty: the running executable's
  std::string settings_dir;  // the settings file's folder; empty: see settings_folder()
  bool log_stdout = false;   // echo every log line to stdout
  std::string log_file;      // also append every log line to this file; empty: none
  // The session log's folder; empty: the user's data folder (platform::user_data_dir). The
  // folder keeps the last SESSION_LOGS_KEPT runs' logs, each within two of session_log_bound.
  std::string session_log_dir;
  uint64_t session_log_bound = 8u << 20;
  std::string file;          // taken as if chosen with the browse button
  std::string listen_address;  // debugger listener; empty: the settings file's, else 127.0.0.1
  uint16_t port = 8000;
  bool allow_other_users = false;  // debuggers of every user (and machine) too; else the settings file's
  std::string language;  // "zh" or "en"; empty: the settings file's, else the system's
  bool with_hid = true;           // look for real emulators on hidraw
  // Read by whoever composes the window's parts:
  std::string socket_dir;         // vuv-emu sockets; empty: the user's runtime folder
  std::string scenario;           // the in-process virtual emulator's scenario file
  std::string emu_trace;          // its trace file
  bool virtual_emulator = false;  // plug the in-process virtual emulator before the device count
  programming::Timing timing;     // pauses and time-outs of the transfers
};

// What the application composes for the window before it is built: the USB environment, the
// in-process virtual emulator's plug (null: the menu "Device" does nothing), and what the run
// knows of each emulator (null: the window keeps its own).
struct WindowParts {
  usb::UsbEnvironment usb;
  std::unique_ptr<usb::EmulatorPlug> emulator;
  std::unique_ptr<session::ChipMemories> memories;
};

class DIREDAROvo : public platform::DialogEvents, public usb::LinkEvents, public usb::ReceiverEvents {
public:
  // The window is built hidden with `dialogs`; its events, timer and sockets run on `loop`.
  DIREDAROvo(StartOptions options, WindowParts parts, platform::EventLoop& loop, platform::DialogFactory& dialogs);
  ~DIREDAROvo() override;
  DIREDAROvo(const DIREDAROvo&) = delete;
  DIREDAROvo& operator=(const DIREDAROvo&) = delete;

  platform::MessageWindow& window() { return *window_; }
  platform::Dialog& dialog() { return *dialog_; }
  logging::LogPane& log_pane() { return *log_; }
  CMyISP& isp() { return *isp_; }
  CMyFuse& fuse() { return *fuse_; }
  CMyBoot& boot() { return *boot_; }

  const std::string& emulation_file_path() const { return emulation_file_path_; }
  const std::string& settings_file_path() const { return settings_file_path_; }
  // This run's session log, which Save log reads back; "" when none could be made.
  const std::string& session_log_path() const { return log_->session_log_path(); }
  static constexpr int SESSION_LOGS_KEPT = 10;
  bool sound_prompt() const { return sound_prompt_; }
  // Shows every text of the window, pages and menu in `language` from now on (menu "Language")
  // and keeps the choice in the settings file. Lines already logged stay as they are.
  void set_language(i18n::Language language);
  bool timer_running() const { return timer_ && timer_->running(); }
  bool listening() const { return listening_; }
  uint16_t listen_port() const { return sockets_ ? sockets_->listen_port() : 0; }
  debug::DebugServer* debug_server() { return debug_server_.get(); }
  image::ImageBuffer& file_buffer() { return fileBuf; }
  image::ProgramImage& program_image() { return image_; }
  usb::LinkState& link_state() { return link_state_; }
  usb::DeviceLink& device_link() { return *link_; }
  programming::Transfers& transfers() { return *transfers_; }
  usb::VirtualBus& virtual_bus() { return *usb_env_.virtual_bus; }
  const std::shared_ptr<usb::VirtualBus>& shared_virtual_bus() { return usb_env_.virtual_bus; }
  // Plugs the in-process virtual emulator in, or unplugs it (menu "Device").
  void toggle_virtual_emulator();
  // Takes the chip out of the plugged-in virtual emulator and puts a fresh one in (menu "Device").
  void swap_virtual_chip();
  bool virtual_emulator_plugged() const { return emulator_ && emulator_->plugged(); }

  // Takes path as the emulation file, as the browse button does after its dialog, and puts it
  // first among the recent files.
  void choose_file(const std::string& path);
  // The production job (main_window_job.cpp). Opens the job at path as "打开作业..." does after
  // its dialog: a refused job is one line and shown refused; nothing else changes.
  void open_job(const std::string& path);
  // The job opened, when it was not refused.
  const production::Job* job() const { return job_ ? &*job_ : nullptr; }
  // Why the last job opened was refused; empty when none was.
  const std::string& job_refusal() const { return job_refusal_; }
  // In operator mode the job runs on every emulator and nothing that would change it or burn
  // otherwise can be used; the engineer's password leaves it.
  bool operator_mode() const { return operator_ != nullptr; }
  CMyProduction& production() { return *production_; }

  // The last emulation files chosen, newest first (the system menu lists them; the settings keep them).
  const std::vector<std::string>& recent_files() const { return recent_files_; }
  static constexpr size_t RECENT_FILES_MAX = 5;
  // Loads the emulation file and decodes its configuration; 0 when loaded, 1 when not.
  int load_emulation_file();
  // The configuration tab's load request, as sent.
  intptr_t send_load();
  // Shows a system-modal message box; tests replace it. When nobody can close it (no
  // display, or the window hidden) it logs the text and returns at once.
  std::function<void(const std::string& text)> message_box;
  // Asks where to save the log; empty when the user cancels. Tests replace it.
  std::function<std::string()> ask_log_path;
  // Asks a yes/no question before something that cannot be undone (a burn, erasing the
  // emulator's flash, closing mid-transfer); tests replace it. When nobody can answer, it logs
  // the question and answers no.
  std::function<bool(const std::string& text)> confirm;

  // What the run has seen of the chip in the emulator in use, by mode (words) and position: a
  // burn it verified, a refusal because the position was used, a burn whose verification failed.
  using ChipSeen = session::ChipSeen;
  using ChipPlace = session::ChipPlace;
  std::map<ChipPlace, ChipSeen> chip_seen();
  // Whether the emulator in use is in its bootloader, as far as this window knows: put there by
  // the firmware page and not seen leave it.
  bool in_bootloader() const;

  // How the last burn request ended: its refusal, or the transfer's outcome once it has ended
  // (neither: the debugger's write was kept or compared unequal, or the user said no).
  struct BurnRecord {
    programming::Refusal refusal = programming::Refusal::none;
    std::optional<programming::TransferOutcome> outcome;
  };
  const BurnRecord& last_burn() const { return last_burn_; }
  // Burn requests that got past the busy check, for a test that waits for one.
  int burn_requests() const { return burn_requests_; }

  // The handlers of the custom messages, on the user-interface thread.
  intptr_t dispatch(unsigned msg, uintptr_t wparam, intptr_t lparam);

  // What the dialog tells the window.
  void on_command(int command) override;
  void on_edit_done(int id) override;
  void on_tab_selected(int tab, int index) override;
  void on_menu_popup(int popup) override;
  // Taken as if chosen with "...", unless a transfer runs (then the log says why not).
  void on_file_handed_over(const std::string& path) override;
  // A file dropped on the window is taken as if chosen with "..."; anything else is refused with a line.
  void on_file_dropped(const std::string& path) override;
  // Closing while a transfer runs asks first. Esc never closes the main window.
  bool on_close_request(CloseCause cause) override;
  // A request from outside to end (a signal; a console's closing on Windows): the close box's
  // confirmed request, as nobody is there to ask. Before a transfer's first irreversible
  // command the transfer stops at once; after it, it is finished; the window closes once its
  // outcome is logged and no box of its own is open. Another request meanwhile cuts nothing off.
  void on_stop_signal(const platform::StopSignal& signal);
  // The program's exit status: 128 + the number of the first stop signal received, else 0.
  int exit_status() const { return stop_signal_ == 0 ? 0 : 128 + stop_signal_; }

private:
  void start_up();
  i18n::Language start_language() const;
  void retranslate_window();
  void read_settings();
  std::string settings_path() const;
  bool start_listener();
  void log_listen_failure(const std::string& address, bool address_valid);
  // Takes the path typed into the path edit as if chosen with "...", or shows the path in use
  // again when it names no file.
  void take_typed_path();
  void browse();
  void browse_job();
  // Operator mode (main_window_job.cpp).
  intptr_t confirm_job();
  intptr_t leave_operator_mode();
  void show_job();
  void show_production();
  void enable_outside_job(bool enabled);
  // A command that operator mode does not allow: refused with a line (true).
  bool refused_in_operator_mode(int command);
  struct OperatorMode;
  void read_recent_files();
  void remember_recent(const std::string& path);
  void choose_recent(size_t index);
  void save_log();
  // The configuration page and CKSUM show the values of the file now loaded, or none.
  void show_loaded_values();
  void show_no_file_values();
  void show_cksum(const std::string& text);
  // The strip at the bottom: the emulator in use, and the loaded file's mode and position.
  void show_status();
  bool link_active() const { return link_state_.link_active; }
  // The emulator link and the transfers (main_window_link.cpp).
  void create_link();
  void plug_virtual_emulator();
  intptr_t start_download(bool from_debugger, std::span<const uint8_t> written = {});
  programming::Verdict judge_burn(const programming::BurnJob& job);
  // A burn refused before anything was sent: its line, Fail, an empty bar, the debugger's write answered.
  void refuse_burn(const programming::Verdict& verdict, bool from_debugger);
  void show_failed_burn(CMyISP::Reason reason);
  // The result box shows look and reason; the bar is emptied for every result but a success.
  void show_outcome(const res::ResultLook& look, CMyISP::Reason reason = {});
  intptr_t enter_bootloader();
  intptr_t start_firmware_update();
  // A firmware start or a burn refused while the emulator in use is in its bootloader: says it
  // stays there and, when no update has touched its flash, offers to leave it (command 7).
  void bootloader_remains();
  bool nobody_to_ask() const;
  // Asks before a transfer starts; false, with `cancelled` or the busy line logged, when it must not.
  bool confirmed_start(const std::string& question, const char* cancelled);
  // What the run knows of the chip in the emulator in use (none connected: the memory of no name).
  session::ChipMemory& chip() { return chips_->of(usbio_->device_name()); }
  // A status report's code with the step the sender waited on (receiver thread's notice).
  void note_chip_answer(uint8_t code, uint8_t step);
  void log_chip_seen(uint16_t otp_size);
  std::string chip_seen_text(uint16_t otp_size);
  // Closes once no transfer runs and no box of the window's is open, stopping the transfer at
  // its next consistent point.
  void close_when_transfer_ends(int result);
  void close_window(int result);
  // Runs show(), which opens a box or dialog of the window's and returns once it has closed;
  // meanwhile the window does not end under it (a stop signal's call may run in its loop).
  template <class Show>
  auto in_box(Show show);
  programming::TransferEvents transfer_window(int first_button, int second_button, Page* page);
  void search_devices();
  // The menu bar: the fixed menu in the chosen language and the emulators menu, one item per
  // emulator present (held ones marked). Set again only when an item's text changes.
  void set_window_menu();
  // The emulators menu's item: connect that emulator and remember it in the settings.
  void choose_emulator(int item);

  bool transfer_running() const override { return transfers_ && transfers_->busy(); }
  void show_emulator(const std::string& name) override;
  void emulator_left(bool mid_transfer) override;
  void emulators_counted() override { set_window_menu(); }
  void link_changed(bool up) override;
  void transfers_allowed(bool allowed) override;
  // usb::ReceiverEvents: the receiver thread's notices, each carried to the window's thread.
  void show_fail() override;
  void show_pass() override;
  void reply_request(int value) override;
  void firmware_may_start() override;
  void failed_result() override;
  void status_code(uint8_t code) override;
  void verify_mismatch(const usb::VerifyMismatch& mismatch) override;
  uint8_t file_position() override { return file_position_.load(); }
  void debug_reply(const uint8_t* report, size_t length) override;
  void select_page(int index);
  intptr_t show_result(const res::ResultLook& look);
  // Every download request goes through here: a new attempt makes the last result history.
  // written: the debugger's program image, for its write (from_debugger).
  intptr_t request_download(bool from_debugger, std::span<const uint8_t> written = {});
  void on_timer();
  void shut_down();

  StartOptions options_;
  std::optional<production::Job> job_;
  std::string job_refusal_;
  std::shared_ptr<OperatorMode> operator_;  // shared: its deleter is made where the type is whole
  platform::EventLoop& loop_;
  platform::DialogFactory& dialogs_;
  std::unique_ptr<platform::OwnedMessageWindow> window_;
  std::unique_ptr<ReplyRoute> reply_route_;
  // The resources in the chosen language; the dialog and its menu point into them.
  std::unique_ptr<TranslatedDialog> main_template_;
  std::unique_ptr<TranslatedMenu> menu_;
  // What the menu bar points into: the emulators menu's texts and items, and the whole bar.
  struct WindowMenu {
    std::vector<std::string> names;  // the emulators, by item
    std::vector<std::string> texts;
    std::vector<platform::MenuItem> items;
    std::vector<std::string> recent_texts;  // the system menu's recent files
    std::vector<platform::MenuItem> system_items;
    std::vector<platform::MenuEntry> entries;
  };
  std::unique_ptr<WindowMenu> window_menu_;
  std::string emulator_shown_;  // the name on the emulator page; empty: none in use
  std::unique_ptr<platform::Dialog> dialog_;
  std::unique_ptr<LogView> log_;

  std::string emulation_file_path_;
  std::vector<std::string> recent_files_;
  enum class FileState { NotLoaded, Burnable, Unburnable };
  FileState file_state_ = FileState::NotLoaded;  // the emulation file as last loaded
  std::string settings_file_path_;
  bool sound_prompt_ = false;
  const char* connect_text_ = nullptr;  // what the link last set on the connect button, untranslated

  std::unique_ptr<CMyISP> isp_;
  std::unique_ptr<CMyFuse> fuse_;
  std::unique_ptr<CMyBoot> boot_;
  std::unique_ptr<CMyProduction> production_;
  std::unique_ptr<platform::Timer> timer_;
  std::unique_ptr<platform::Timer> close_poll_;
  // The emulation file's image: loaded from the file, compared with the debugger's program
  // write, sent by the download, reused by the firmware update. Touched on this thread only;
  // a sender works on its own copy.
  image::ImageBuffer fileBuf{};
  image::ProgramImage image_{fileBuf};
  image::FileWatch file_watch_;
  std::unique_ptr<platform::TcpSockets> sockets_;
  std::unique_ptr<debug::DebugSockets> debug_sockets_;
  std::unique_ptr<debug::DebugServer> debug_server_;
  bool listening_ = false;

  usb::UsbEnvironment usb_env_;
  std::unique_ptr<usb::Usbio> usbio_;
  usb::LinkState link_state_;
  std::unique_ptr<usb::DeviceLink> link_;
  std::unique_ptr<usb::EmulatorPlug> emulator_;
  std::unique_ptr<programming::Transfers> transfers_;
  // The file's position field of the last download, for the receiver's refusal lines.
  std::atomic<uint8_t> file_position_{0};
  // What the run knows of each emulator by its name: its chip, what its program memory holds,
  // whether it is in its bootloader.
  std::unique_ptr<session::ChipMemories> chips_;
  BurnRecord last_burn_;
  uint8_t last_chip_answer_ = 0;  // the last status report's code, for the result's reason
  std::optional<usb::VerifyMismatch> last_mismatch_;  // its word, when it was a verification failure
  int burn_requests_ = 0;
  bool task_succeeded_ = false;  // the running transfer ended in success (the taskbar's state)
  bool close_pending_ = false;
  int boxes_open_ = 0;   // see in_box
  int ticks_since_count_ = 0;  // timer ticks since the emulators were last counted
  int stop_signal_ = 0;  // the number of the first stop signal received; 0: none
  bool shut_down_ = false;
};

// Where the settings file lives: beside the executable, or in the user's configuration
// folder when the executable's folder cannot be written (an installed program).
std::string settings_folder(const std::string& program_dir);

void ui_log(DIREDAROvo& window, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
