// Drives the application's real templates through the Windows backend: the main dialog with
// its menu, the three pages in the tab control, the log pane, a timer moving the progress bar,
// and a debugger listener whose events land in the log. Clicks go through the windows as a
// user's would (BM_CLICK, a tab header chosen), so the screenshot shows the backend at work.
// --quit-after MS ends it by itself; --port N listens there (0: any).

#include "platform/desktop.h"
#include "res/templates.h"

#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "desktop/win32/win32_desktop.h"
#include "desktop/win32/win32_dialog.h"

using namespace res;

namespace {

std::string stamp(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S ", std::localtime(&now));
  return buffer + text + "\n";
}

class Page : public platform::DialogEvents {
public:
  explicit Page(platform::Dialog*& main) : main_(main) {}
  void on_command(int id) override {
    main_->append_text(IDC_LOG, stamp("页面按钮 " + std::to_string(id)));
  }
  std::unique_ptr<platform::Dialog> dialog;

private:
  platform::Dialog*& main_;
};

class Main : public platform::DialogEvents {
public:
  platform::Dialog* dialog = nullptr;
  void on_command(int id) override {
    if (id == ID_EXIT) dialog->end(0);
    else dialog->append_text(IDC_LOG, stamp("命令 " + std::to_string(id)));
  }
  void on_tab_selected(int, int index) override {
    dialog->append_text(IDC_LOG, stamp(std::string("选择页面: ") + TAB_TEXTS[index]));
  }
  void on_menu_popup(int) override { dialog->check_menu_item(ID_CHINESE, true); }
  bool on_close_request(CloseCause) override { return true; }
};

}  // namespace

int wmain() {
  int argc = 0;
  platform::Win32Desktop desktop(argc, nullptr, false);
  const std::vector<std::string> args = desktop.arguments();
  int quit_after = 0, port = 0;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--quit-after") quit_after = std::stoi(args[i + 1]);
    if (args[i] == "--port") port = std::stoi(args[i + 1]);
  }

  Main events;
  auto owned = desktop.dialogs().create_dialog(main_dialog(), events);
  platform::Dialog& dialog = *owned;
  events.dialog = &dialog;
  dialog.set_caption(CAPTION);
  dialog.set_window_icon(IDI_APP);
  dialog.set_menu(main_menu());
  for (const char* text : TAB_TEXTS) dialog.add_tab(IDC_TAB, text);
  Page isp(events.dialog), fuse(events.dialog), boot(events.dialog);
  isp.dialog = dialog.create_page(isp_page(), IDC_TAB, isp);
  fuse.dialog = dialog.create_page(fuse_page(), IDC_TAB, fuse);
  boot.dialog = dialog.create_page(boot_page(), IDC_TAB, boot);
  dialog.select_tab(IDC_TAB, 0);
  isp.dialog->show(IDC_BURN, true);
  isp.dialog->set_icon(IDC_RESULT, PASS_LOOK.icon);
  isp.dialog->set_text(IDC_RESULT_TEXT, PASS_LOOK.text);
  isp.dialog->set_text_colour(IDC_RESULT_TEXT, PASS_LOOK.colour);
  dialog.set_text(IDC_FILE_PATH, "C:\\工程\\演示.hex");
  dialog.set_text(IDC_CKSUM, "CKSUM: 3A7F");
  dialog.set_text(IDC_STATUS, "仿真器未连接");
  dialog.append_text(IDC_LOG, stamp("欢迎使用 VUV"));
  dialog.add_context_items(IDC_LOG, std::span<const platform::MenuItem>(
                                        std::initializer_list<platform::MenuItem>{{SAVE_LOG_TEXT, ID_SAVE_LOG}}));

  std::unique_ptr<platform::TcpSockets> sockets;
  sockets = desktop.loop().create_sockets([&](platform::SocketId socket, int event, int error) {
    auto& s = *sockets;
    if (event == FD_ACCEPT) {
      const platform::SocketId connection = s.accept(socket);
      dialog.append_text(IDC_LOG, stamp("调试器已连接 #" + std::to_string(connection)));
    } else if (event == FD_READ) {
      uint8_t bytes[64];
      const long n = s.receive(socket, bytes, sizeof bytes);
      if (n > 0) {
        dialog.append_text(IDC_LOG, stamp("收到 " + std::to_string(n) + " 字节"));
        s.send(socket, bytes, size_t(n));  // echoed
      }
    } else if (event == FD_CLOSE) {
      dialog.append_text(IDC_LOG, stamp("调试器断开 (" + std::to_string(error) + ")"));
      s.close(socket);
    }
  });
  if (sockets->listen("127.0.0.1", uint16_t(port), 1)) {
    dialog.append_text(IDC_LOG, stamp("监听端口 " + std::to_string(sockets->listen_port())));
    std::printf("listening on %u\n", unsigned(sockets->listen_port()));
    std::fflush(stdout);
  } else {
    dialog.append_text(IDC_LOG, stamp("无法监听: " + sockets->listen_error_text()));
  }

  int percent = 0;
  auto timer = desktop.loop().create_timer([&] {
    percent = (percent + 5) % 105;
    dialog.set_progress(IDC_PROGRESS, percent);
  });
  timer->start(100);
  std::unique_ptr<platform::Timer> quit;
  if (quit_after > 0) {
    quit = desktop.loop().create_timer([&] { dialog.end(0); });
    quit->start(quit_after);
  }

  // A user's clicks, once the dialog is up: the connect button, then the configuration tab and
  // back, as if its header had been clicked.
  desktop.loop().post([&] {
    auto& win = static_cast<platform::Win32Dialog&>(dialog);
    SendMessageW(static_cast<platform::Win32Dialog&>(*isp.dialog).control(IDC_CONNECT), BM_CLICK, 0, 0);
    HWND tabs = win.control(IDC_TAB);
    for (int index : {1, 0}) {
      SendMessageW(tabs, TCM_SETCURSEL, WPARAM(index), 0);
      NMHDR header{tabs, UINT_PTR(IDC_TAB), UINT(TCN_SELCHANGE)};
      SendMessageW(win.hwnd(), WM_NOTIFY, IDC_TAB, LPARAM(&header));
    }
  });
  return desktop.dialogs().run(dialog);
}
