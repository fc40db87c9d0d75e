/*
 * Builds native dialogs from the application's platform-neutral templates and turns window
 * messages into DialogEvents calls. A template becomes an in-memory dialog resource. The system
 * creates the window from it and, inside that call, sends WM_INITDIALOG, where the controls are
 * recorded by id; later calls find them in that table. Tab pages are child dialogs of the same
 * class: they have their own events, but closing, taskbar progress and the owner of boxes go
 * through the top-level dialog. Fonts, icons, menus and accelerator tables belong to the dialog
 * object, and each is replaced in the window before its old handle is destroyed.
 */
#include "desktop/win32/win32_dialog.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <windowsx.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "desktop/win32/win32_hand_over.h"
#include "desktop/win32/win32_text.h"
#include "i18n/i18n.h"
#include "res/templates.h"

namespace platform {

using win32::utf8;
using win32::wide;

namespace {

// The dialog font: on Windows the shell's dialog face, which links to a Chinese face for the
// characters it lacks.
constexpr const wchar_t* DIALOG_FACE = L"MS Shell Dlg 2";
constexpr WORD DIALOG_POINTS = 8;
// 8 + 3 = 11 points; emphasis_font_for uses the ratio 11/8, not the point size itself.
constexpr int EMPHASIS_POINTS = DIALOG_POINTS + 3;
// The result's bold text names a face with Chinese letters of its own: a bold face reached only
// through font linking shows them as boxes under Wine. Every Windows since 8 has this one.
constexpr const wchar_t* EMPHASIS_FACE = L"Microsoft YaHei UI";

// The context menu's own commands, outside the application's command numbers.
constexpr UINT CONTEXT_COPY = 0xE001;
constexpr UINT CONTEXT_SELECT_ALL = 0xE002;

// The running executable's own module, which also holds the icon resources that LoadImageW looks
// up here.
HINSTANCE instance() { return GetModuleHandleW(nullptr); }

// An in-memory DLGTEMPLATEEX with its DLGITEMTEMPLATEEX items.
class TemplateWriter {
public:
  // The template is built wholly of 16-bit units, so strings, flags and padding share one vector.
  void word(WORD w) { words_.push_back(w); }
  // Low word first, the little-endian order the system reads a DWORD in.
  void dword(DWORD d) {
    word(LOWORD(d));
    word(HIWORD(d));
  }
  // One word per UTF-16 unit and a closing zero. An empty string is therefore the single word 0,
  // which the template format reads as "none".
  void text(std::wstring_view s) {
    words_.insert(words_.end(), s.begin(), s.end());
    word(0);
  }
  // Each item must start on a DWORD boundary. After 27 words one zero is added, giving 28 words or
  // 56 bytes; an even count is left alone.
  void align() {
    if (words_.size() % 2) word(0);
  }
  // Points into the vector: it is valid only while the writer lives and no further word is
  // written.
  const DLGTEMPLATE* data() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
  std::vector<WORD> words_;  // the allocation is DWORD-aligned; align() keeps items so
};

// Exactly one of atom and name is used: write_template writes the ordinal when atom is not 0 and
// the class name otherwise, so name may be null only beside an atom.
struct ControlLook {
  WORD atom;             // a predefined class by ordinal, or 0
  const wchar_t* name;   // a common control by class name
  DWORD style;
  DWORD ex_style;
};

// Maps a template control to its window class and styles. WS_CHILD, visibility and the disabled
// state are added by write_template, since they do not depend on the kind.
ControlLook look_of(const ControlTemplate& c, bool modal) {
  const bool flat = c.flags & CF_FLAT;
  // Flat buttons are left out of the Tab order.
  const DWORD button_focus = flat ? 0 : WS_TABSTOP;
  switch (c.kind) {
    case ControlKind::GroupBox: return {0x0080, nullptr, BS_GROUPBOX, 0};
    case ControlKind::Label:
      return {0x0082, nullptr, DWORD((c.flags & CF_CENTER) ? SS_CENTER : SS_LEFT) | SS_NOPREFIX, 0};
    case ControlKind::FramedLabel:
      return {0x0082, nullptr, DWORD((c.flags & CF_CENTER) ? SS_CENTER : SS_LEFT) | SS_NOPREFIX | SS_CENTERIMAGE,
              WS_EX_STATICEDGE};
    case ControlKind::Edit:
      return {0x0081, nullptr, DWORD(ES_AUTOHSCROLL | WS_TABSTOP | ((c.flags & CF_SECRET) ? ES_PASSWORD : 0)), WS_EX_CLIENTEDGE};
    case ControlKind::PushButton:
      // Only a modal box gets a default button. In the main dialog Enter has to arrive as a plain
      // IDOK command, which on_command takes as "the edit is done".
      return {0x0080, nullptr, DWORD(modal && c.id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | button_focus |
                                   (flat ? BS_FLAT : 0), 0};
    case ControlKind::IconButton:
      return {0x0080, nullptr, BS_PUSHBUTTON | BS_ICON | button_focus | (flat ? BS_FLAT : 0), 0};
    case ControlKind::TabControl: return {0, WC_TABCONTROLW, WS_TABSTOP | WS_CLIPSIBLINGS, 0};
    case ControlKind::Progress: return {0, PROGRESS_CLASSW, PBS_SMOOTH, 0};
    case ControlKind::LogEdit:  // without a horizontal scroll, lines wrap at the edge and are read whole
      return {0x0081, nullptr, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE};
  }
  // Reached only by a kind the switch does not name: it becomes a plain left-aligned text.
  return {0x0082, nullptr, SS_LEFT, 0};
}

// Writes the header, the font and then the items, in the exact field order of DLGTEMPLATEEX. No
// field has a tag, so one word too many or too few shifts everything after it.
TemplateWriter write_template(const DialogTemplate& dialog, DWORD style, DWORD ex_style, bool modal) {
  TemplateWriter t;
  t.word(1);       // dlgVer
  t.word(0xFFFF);  // signature: the extended form
  t.dword(0);      // helpID
  t.dword(ex_style);
  // DS_SETFONT announces the size, weight, charset and face written below; without the flag the
  // system would take those words for the first item.
  t.dword(style | DS_SETFONT);
  t.word(WORD(dialog.controls.size()));
  // The position is 0, 0. Like the width and height below it is in dialog units, which the system
  // converts to pixels by the dialog font.
  t.word(0);
  t.word(0);
  t.word(WORD(dialog.width));
  t.word(WORD(dialog.height));
  t.word(0);  // no menu
  t.word(0);  // the dialog class
  t.text(wide(dialog.caption ? dialog.caption : ""));
  t.word(DIALOG_POINTS);
  t.word(FW_NORMAL);
  t.word(MAKEWORD(FALSE, DEFAULT_CHARSET));  // italic, charset
  t.text(DIALOG_FACE);
  for (const ControlTemplate& c : dialog.controls) {
    const ControlLook look = look_of(c, modal);
    // The texts before an item have any length, so the padding is needed ahead of every item, the
    // first one included.
    t.align();
    t.dword(0);  // helpID
    t.dword(look.ex_style);
    t.dword(WS_CHILD | look.style | ((c.flags & CF_HIDDEN) ? 0 : WS_VISIBLE) | ((c.flags & CF_DISABLED) ? WS_DISABLED : 0));
    t.word(WORD(c.x));
    t.word(WORD(c.y));
    t.word(WORD(c.width));
    t.word(WORD(c.height));
    // The extended item format has a 32-bit id, unlike the older one's 16 bits.
    t.dword(DWORD(c.id));
    if (look.atom) {
      // 0xFFFF says that an ordinal follows instead of a class name.
      t.word(0xFFFF);
      t.word(look.atom);
    } else {
      t.text(look.name);
    }
    // An icon button shows only its picture, so a text in its template is dropped.
    t.text(c.kind == ControlKind::IconButton ? L"" : wide(c.text ? c.text : ""));
    t.word(0);  // no creation data
  }
  return t;
}

// An icon from the program's resources, sized for the control that shows it (as the Qt backend
// sizes it: the smaller side less a margin, at least 16 pixels).
HICON load_icon_for(HWND control, int icon, bool flat) {
  RECT r{};
  GetClientRect(control, &r);
  // A 40 by 30 pixel button gives 30 - 8 = 22, or 24 when flat. A 20 pixel one would give 12 and
  // is raised to 16.
  int side = std::min<int>(r.right - r.left, r.bottom - r.top) - (flat ? 6 : 8);
  side = std::max(side, 16);
  // Loaded without LR_SHARED, so the caller owns the handle and must destroy it.
  return static_cast<HICON>(LoadImageW(instance(), MAKEINTRESOURCEW(icon), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
}

// The button only refers to the icon and does not own it; a null icon clears the picture.
void put_icon(HWND control, HICON icon) { SendMessageW(control, BM_SETIMAGE, IMAGE_ICON, LPARAM(icon)); }

HFONT font_of(HWND window) { return reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)); }

// Copies the dialog font's description and changes weight, face and height. A height of -16
// becomes -16 * 11 / 8 = -22; the sign, which says how the height is measured, is kept. The caller
// owns the new font.
HFONT emphasis_font_for(HFONT dialog_font) {
  LOGFONTW font{};
  GetObjectW(dialog_font, sizeof font, &font);
  font.lfWeight = FW_BOLD;
  font.lfCharSet = DEFAULT_CHARSET;
  wcscpy_s(font.lfFaceName, EMPHASIS_FACE);
  font.lfHeight = MulDiv(font.lfHeight, EMPHASIS_POINTS, DIALOG_POINTS);
  return CreateFontIndirectW(&font);
}

std::wstring window_text(HWND hwnd) {
  // One more than the length, for the terminator GetWindowTextW writes; the resize below cuts the
  // string to the characters really copied.
  std::wstring text(size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(size_t(GetWindowTextW(hwnd, text.data(), int(text.size()))));
  return text;
}

// Connects a window to its Win32Dialog. The pointer comes with WM_INITDIALOG and is kept in
// DWLP_USER; messages sent before that find null there and get the system's handling.
INT_PTR CALLBACK dialog_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_INITDIALOG) {
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    reinterpret_cast<Win32Dialog*>(lparam)->attach(hwnd);
  }
  auto* dialog = reinterpret_cast<Win32Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!dialog) return FALSE;
  // The window forgets the object on its last message, while the local pointer still delivers that
  // message so that on_message can clear hwnd_.
  if (msg == WM_NCDESTROY) SetWindowLongPtrW(hwnd, DWLP_USER, 0);
  return dialog->on_message(msg, wparam, lparam);
}

// Sits in front of a control's own window procedure to replace its context menu. The id 1 must be
// the same here and in add_context_items, because procedure and id together name the subclass to
// remove.
LRESULT CALLBACK context_subclass(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  if (msg == WM_CONTEXTMENU && reinterpret_cast<Win32Dialog*>(data)->on_control_context_menu(hwnd, lparam)) return 0;
  if (msg == WM_NCDESTROY) RemoveWindowSubclass(hwnd, context_subclass, 1);
  return DefSubclassProc(hwnd, msg, wparam, lparam);
}

// A modal dialog of a template: control 1 or the close box ends it.
struct ModalRun {
  const DialogTemplate* dialog;
  // Filled while the box is being set up and destroyed by run_modal after it has closed, when no
  // control shows them any more.
  std::vector<HICON> icons;
};

INT_PTR CALLBACK modal_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG: {
      auto* run = reinterpret_cast<ModalRun*>(lparam);
      // The system creates the children in template order, so walking windows and template side by
      // side pairs them, even controls without an id.
      HWND child = GetWindow(hwnd, GW_CHILD);
      for (const ControlTemplate& c : run->dialog->controls) {
        if (!child) break;
        if (c.icon) {
          run->icons.push_back(load_icon_for(child, c.icon, c.flags & CF_FLAT));
          put_icon(child, run->icons.back());
        }
        child = GetWindow(child, GW_HWNDNEXT);
      }
      return TRUE;
    }
    case WM_COMMAND:
      // Escape arrives as IDCANCEL too, so a template needs no cancel button for it.
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) EndDialog(hwnd, LOWORD(wparam));
      return TRUE;
    case WM_CLOSE: EndDialog(hwnd, IDCANCEL); return TRUE;
    default: return FALSE;
  }
}

}  // namespace

std::wstring file_dialog_filter(std::string_view filter, std::wstring* first_extension) {
  std::wstring out;
  size_t start = 0;
  // "<=" lets an empty last part run through harmlessly. After the final part start is size + 2,
  // which ends the loop.
  while (start <= filter.size()) {
    size_t end = filter.find(";;", start);
    if (end == std::string_view::npos) end = filter.size();
    const std::string_view part = filter.substr(start, end - start);
    // Searched from the end, so that brackets earlier in the description are not taken for the
    // pattern list.
    const size_t open = part.rfind('('), close = part.rfind(')');
    std::string patterns = "*.*";
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      patterns.clear();
      std::string word;
      for (char ch : part.substr(open + 1, close - open - 1)) {
        if (ch == ' ' || ch == ';') {
          if (!word.empty()) patterns += (patterns.empty() ? "" : ";") + word;
          word.clear();
        } else {
          word += ch;
        }
      }
      // The last pattern has no separator after it, so the loop above has not added it yet.
      if (!word.empty()) patterns += (patterns.empty() ? "" : ";") + word;
      if (patterns.empty()) patterns = "*.*";
    }
    if (!part.empty()) {
      out += wide(part) + L'\0' + wide(patterns) + L'\0';
      if (first_extension && first_extension->empty() && patterns.rfind("*.", 0) == 0) {
        // For "*.png;*.bin" the semicolon is at 5, so 3 characters are taken from 2. Without a
        // semicolon the count is huge and substr stops at the end. "*" is no extension and leaves
        // the choice to a later part.
        const std::string ext = patterns.substr(2, patterns.find(';') - 2);
        if (ext != "*") *first_extension = wide(ext);
      }
    }
    start = end + 2;
  }
  return out + L'\0';
}

// The styles lack WS_VISIBLE, so the dialog is filled while hidden and appears through run() or
// set_visible().
Win32Dialog::Win32Dialog(const DialogTemplate& dialog, DialogEvents& events) : events_(&events) {
  create(dialog, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME,
         WS_EX_CONTROLPARENT | WS_EX_ACCEPTFILES, nullptr);
  win32::register_dialog(hwnd_);
}

// A page is a child window of the dialog that holds the tab control. It joins the parent's list
// before place_pages, which moves only the pages it finds there.
Win32Dialog::Win32Dialog(Win32Dialog* parent, int tab, const DialogTemplate& page, DialogEvents& events)
    : events_(&events) {
  create(page, DS_CONTROL | WS_CHILD | WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT, parent->hwnd_);
  tab_pages_.join(*parent, tab);
  parent->place_pages(tab);
}

// The window is created, and WM_INITDIALOG handled, before CreateDialogIndirectParamW returns.
// building_ carries the template to on_init for just that time, so no pointer to the caller's
// template is kept.
void Win32Dialog::create(const DialogTemplate& dialog, unsigned long style, unsigned long ex_style, win32::Hwnd parent) {
  const TemplateWriter t = write_template(dialog, style, ex_style, false);
  building_ = &dialog;
  hwnd_ = CreateDialogIndirectParamW(instance(), t.data(), parent, dialog_procedure, LPARAM(this));
  building_ = nullptr;
  if (!hwnd_) throw std::runtime_error("cannot create dialog " + std::to_string(dialog.id) + ": " + win32::error_text(GetLastError()));
}

Win32Dialog::~Win32Dialog() {
  silence();  // nothing torn down (an edit losing the focus) reaches the logic
  // Only a top-level dialog was registered, and detach() comes after this because parent() tells
  // the two apart.
  if (!tab_pages_.parent()) win32::unregister_dialog(hwnd_);
  tab_pages_.detach();
  // Null when the window has already gone, such as a page whose parent was destroyed first:
  // WM_NCDESTROY clears it. The icons and fonts follow after the window, since the controls still
  // refer to them until then.
  if (hwnd_) DestroyWindow(hwnd_);  // the pages' windows go with it
  if (menu_) DestroyMenu(menu_);
  for (auto& [id, control] : controls_)
    if (control.icon_handle) DestroyIcon(control.icon_handle);
  for (const TemplateIcon& icon : template_icons_) DestroyIcon(icon.handle);
  for (HICON icon : window_icons_)
    if (icon) DestroyIcon(icon);
  if (emphasis_font_) DeleteObject(emphasis_font_);
  if (dialog_font_) DeleteObject(dialog_font_);
  if (accelerators_) DestroyAcceleratorTable(accelerators_);
}

// From here on the event calls in this class are skipped, in the pages as well; every use of
// events_ therefore tests it for null.
void Win32Dialog::silence() {
  events_ = nullptr;
  for (Win32Dialog* page : tab_pages_.all()) page->silence();
}

// Walks the new child windows together with the template and records what later calls need: handle
// and kind by id, starting places for resizing, and the icons to destroy.
void Win32Dialog::on_init(const DialogTemplate& dialog) {
  dpi_ = GetDpiForWindow(hwnd_);
  const bool top_level = !(GetWindowLongPtrW(hwnd_, GWL_STYLE) & WS_CHILD);
  RECT client{};
  GetClientRect(hwnd_, &client);
  // Stays zero for a page. A zero width is what makes WM_SIZE and WM_GETMINMAXINFO leave the
  // layout alone.
  if (top_level) template_client_ = {0, 0, client.right, client.bottom};
  HWND child = GetWindow(hwnd_, GW_CHILD);  // the controls, in template order
  for (const ControlTemplate& c : dialog.controls) {
    if (!child) break;
    if (c.kind == ControlKind::LogEdit) SendMessageW(child, EM_SETLIMITTEXT, 0, 0);  // no 32K limit
    if (c.kind == ControlKind::Edit) SendMessageW(child, EM_SETMODIFY, FALSE, 0);  // the template's text is no user's
    if (c.flags & CF_EMPHASIS) {
      // Made once on first need and shared by all emphasised controls of this dialog.
      if (!emphasis_font_) emphasis_font_ = emphasis_font_for(font_of(hwnd_));
      SendMessageW(child, WM_SETFONT, WPARAM(emphasis_font_), FALSE);
    }
    if (c.id) {
      Control& control = controls_[c.id];
      control.kind = c.kind;
      control.hwnd = child;
    }
    if (top_level && (c.flags & (CF_GROW_RIGHT | CF_GROW_DOWN | CF_MOVE_RIGHT | CF_MOVE_DOWN))) {
      RECT r{};
      GetWindowRect(child, &r);
      // Two points are converted because a RECT is laid out as its top left and bottom right
      // corner.
      MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&r), 2);
      anchors_.push_back({child, {r.left, r.top, r.right - r.left, r.bottom - r.top}, c.flags});
    }
    if (c.icon) {
      HICON icon = load_icon_for(child, c.icon, c.flags & CF_FLAT);
      put_icon(child, icon);
      if (c.id) {
        controls_[c.id].icon = c.icon;
        controls_[c.id].icon_handle = icon;
      } else {
        // A control without an id cannot be found in controls_, so its window is kept with the
        // icon for reload_icons.
        template_icons_.push_back({child, c.icon, icon});
      }
    }
    child = GetWindow(child, GW_HWNDNEXT);
  }
}

// Null for an unknown id. The methods built on it then do nothing or return an empty value, so the
// logic may name a control this dialog lacks.
Win32Dialog::Control* Win32Dialog::find(int id) {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : &it->second;
}

const Win32Dialog::Control* Win32Dialog::find(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : &it->second;
}

win32::Hwnd Win32Dialog::control(int id) const {
  const Control* c = find(id);
  return c ? c->hwnd : nullptr;
}

const Win32Dialog& Win32Dialog::top() const {
  return tab_pages_.top();
}

// The result follows the dialog procedure rule: TRUE means handled, FALSE asks for the system's
// default handling.
intptr_t Win32Dialog::on_message(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  switch (msg) {
    case WM_INITDIALOG:
      if (building_) on_init(*building_);
      // FALSE keeps the system from moving the keyboard focus itself.
      return FALSE;
    case WM_COMMAND:
      on_command(LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam));
      return TRUE;
    case WM_CLOSE:
      close_requested(DialogEvents::CloseCause::CloseBox);
      return TRUE;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lparam);
      const Control* c = find(int(header->idFrom));
      if (header->code == TCN_SELCHANGE && c && c->kind == ControlKind::TabControl) {
        const int tab = int(header->idFrom);
        switch_pages(tab);  // the page is there before the logic hears of it
        if (events_) events_->on_tab_selected(tab, current_tab(tab));
        return TRUE;
      }
      return FALSE;  // every other notification keeps the system's answer
    }
    case WM_INITMENUPOPUP:
      // Reports only popups that hang directly on the menu bar. A high word that is not 0 marks
      // the window's system menu, and comparing the handles keeps out nested and foreign popups
      // with the same index.
      if (!HIWORD(lparam) && menu_ && GetSubMenu(menu_, LOWORD(lparam)) == reinterpret_cast<HMENU>(wparam) && events_)
        events_->on_menu_popup(LOWORD(lparam));
      return FALSE;
    // Sent by static controls and also by read-only or disabled edits before they paint, so a
    // coloured log pane is handled here as well.
    case WM_CTLCOLORSTATIC: {
      const Control* c = find(GetDlgCtrlID(reinterpret_cast<HWND>(lparam)));
      if (!c || !c->coloured) return FALSE;
      HDC dc = reinterpret_cast<HDC>(wparam);
      // The colour is kept as 0xRRGGBB while COLORREF has red in the low byte: 0xFF8000 is taken
      // apart into 255, 128, 0.
      SetTextColor(dc, RGB((c->colour >> 16) & 0xFF, (c->colour >> 8) & 0xFF, c->colour & 0xFF));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      // A system brush, which nobody has to delete.
      return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_GETMINMAXINFO:
      if (tab_pages_.parent() || template_client_.width == 0) return FALSE;
      return smallest_size(lparam);
    case WM_SIZE:
      // A minimised window reports a size of 0, which is not a layout to follow.
      if (tab_pages_.parent() || template_client_.width == 0 || wparam == SIZE_MINIMIZED) return FALSE;
      follow_size(LOWORD(lparam), HIWORD(lparam));
      return FALSE;
    case WM_DPICHANGED:
      if (tab_pages_.parent()) return FALSE;
      on_dpi_changed(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return TRUE;
    case WM_COPYDATA: {
      if (tab_pages_.parent()) return FALSE;
      const std::optional<std::string> path = win32::received_hand_over(hwnd_, reinterpret_cast<HWND>(wparam), lparam);
      // No value means the message is not a hand-over and stays unanswered. An empty path is a
      // valid one: it only brings the window to the front.
      if (!path) return FALSE;
      // The user started the program again: this window is the one they want to see.
      if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
      SetForegroundWindow(hwnd_);
      if (!path->empty() && events_) events_->on_file_handed_over(*path);
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, TRUE);  // a dialog's answer to the sender
      return TRUE;
    }
    case WM_DROPFILES: {
      auto* drop = reinterpret_cast<HDROP>(wparam);
      // Only the first dropped file is taken. This call gives its length without the terminator,
      // hence length + 1 below.
      const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
      std::wstring path(length + 1, L'\0');
      path.resize(DragQueryFileW(drop, 0, path.data(), length + 1));
      // Frees the drop's memory, so the path has to be copied out before it.
      DragFinish(drop);
      if (!path.empty() && events_) events_->on_file_dropped(utf8(path));
      return TRUE;
    }
    // Stops the methods that test hwnd_, and keeps the destructor from destroying the window
    // twice.
    case WM_NCDESTROY: hwnd_ = nullptr; return FALSE;
    default: return FALSE;
  }
}

// The template's client size with the window's frame and menu bar as they are now.
intptr_t Win32Dialog::smallest_size(intptr_t lparam) const {
  RECT window{}, client{};
  GetWindowRect(hwnd_, &window);
  GetClientRect(hwnd_, &client);
  auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
  // Window minus client size is the frame. With a template 600 wide, a window of 816 and a client
  // of 800 the least width is 616. client.right is the width because a client area starts at 0.
  info->ptMinTrackSize.x = template_client_.width + (window.right - window.left) - client.right;
  info->ptMinTrackSize.y = template_client_.height + (window.bottom - window.top) - client.bottom;
  return TRUE;
}

// Places are computed from the template's size and not from the last one, so rounding or repeated
// resizing cannot add up. A template 600 wide in a client of 750 gives dx = 150; a smaller client
// gives 0 and the template's layout.
void Win32Dialog::follow_size(int width, int height) {
  const int dx = std::max(0, width - template_client_.width);
  const int dy = std::max(0, height - template_client_.height);
  for (const Anchor& a : anchors_) {
    const Place p = grown_place(a.place, a.flags, dx, dy);
    SetWindowPos(a.hwnd, nullptr, p.x, p.y, p.width, p.height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (!anchors_.empty()) InvalidateRect(hwnd_, nullptr, TRUE);  // group boxes leave their old frames
}

// Splits WM_COMMAND by its sender: without a window it is a menu, an accelerator or the dialog
// manager's Enter and Escape, with one it is a control's notification.
void Win32Dialog::on_command(int id, int code, win32::Hwnd from) {
  if (!from) {  // a menu command, or a key the dialog manager turned into one
    if (id == IDOK) enter_pressed();
    else if (id == IDCANCEL) close_requested(DialogEvents::CloseCause::Escape);
    else if (events_ && (code == 0 || code == 1)) events_->on_command(id);  // a menu or an accelerator
    return;
  }
  const Control* c = find(id);
  // The window must be the one recorded for this id, so a foreign child that happens to use the
  // same number is not heard.
  if (!c || c->hwnd != from || !events_) return;
  // A click that reaches a button after it was disabled or hidden (a message sent before) is
  // nobody's click now: the burn button must not fire twice.
  if (code == BN_CLICKED && !(IsWindowEnabled(from) && (GetWindowLongPtrW(from, GWL_STYLE) & WS_VISIBLE))) return;
  if (code == BN_CLICKED && (c->kind == ControlKind::PushButton || c->kind == ControlKind::IconButton)) {
    events_->on_command(id);
  } else if (code == EN_KILLFOCUS && c->kind == ControlKind::Edit) {
    // As when Enter was pressed: only text the user changed since is news.
    if (SendMessageW(from, EM_GETMODIFY, 0, 0)) {
      // Cleared before the call, so if the handler moves the focus or opens a box the same edit is
      // not reported a second time.
      SendMessageW(from, EM_SETMODIFY, FALSE, 0);
      events_->on_edit_done(id);
    }
  }
}

// Enter: the edit that has the focus, in this dialog or one of its pages, is done.
void Win32Dialog::enter_pressed() {
  HWND focus = GetFocus();
  if (!focus) return;
  std::vector<Win32Dialog*> owners{this};
  for (Win32Dialog* page : tab_pages_.all()) owners.push_back(page);
  for (Win32Dialog* owner : owners) {
    // The focused edit is a direct child of the dialog it belongs to, and its event goes to that
    // dialog's own events_: a page's edit is reported to the page's logic.
    if (GetParent(focus) != owner->hwnd_) continue;
    const int id = GetDlgCtrlID(focus);
    const Control* c = owner->find(id);
    if (c && c->kind == ControlKind::Edit && owner->events_) {
      // Enter reports even an unchanged text. Clearing the mark keeps the later loss of focus from
      // reporting it again.
      SendMessageW(focus, EM_SETMODIFY, FALSE, 0);
      owner->events_->on_edit_done(id);
    }
    return;
  }
}

// A page passes the request up, so Escape in a page closes the whole dialog. The logic may refuse;
// only its consent ends the dialog, with result 0.
bool Win32Dialog::close_requested(DialogEvents::CloseCause cause) {
  if (Win32Dialog* parent = tab_pages_.parent()) return parent->close_requested(cause);
  if (!events_ || !events_->on_close_request(cause)) return false;
  end(0);
  return true;
}

void Win32Dialog::set_text(int id, std::string_view text) {
  const Control* c = find(id);
  if (!c) return;
  const std::wstring w = wide(text);
  // Multi-line edits break lines only at CR LF, so the log's text is converted here and converted
  // back in text().
  SetWindowTextW(c->hwnd, c->kind == ControlKind::LogEdit ? win32::to_crlf(w).c_str() : w.c_str());
  if (c->kind == ControlKind::Edit) SendMessageW(c->hwnd, EM_SETMODIFY, FALSE, 0);  // the program's text is no user's
}

std::string Win32Dialog::text(int id) const {
  const Control* c = find(id);
  if (!c) return {};
  const std::wstring w = window_text(c->hwnd);
  return utf8(c->kind == ControlKind::LogEdit ? win32::from_crlf(w) : w);
}

void Win32Dialog::enable(int id, bool enabled) {
  if (const Control* c = find(id)) EnableWindow(c->hwnd, enabled);
}

bool Win32Dialog::enabled(int id) const {
  const Control* c = find(id);
  return c && IsWindowEnabled(c->hwnd);
}

void Win32Dialog::show(int id, bool shown) {
  if (const Control* c = find(id)) ShowWindow(c->hwnd, shown ? SW_SHOWNA : SW_HIDE);
}

// Reads the control's own style bit. IsWindowVisible would say false for every control of a page
// that is not in front or of a dialog not yet shown.
bool Win32Dialog::shown(int id) const {
  const Control* c = find(id);
  return c && (GetWindowLongPtrW(c->hwnd, GWL_STYLE) & WS_VISIBLE);
}

void Win32Dialog::set_progress(int id, int percent) {
  const Control* c = find(id);
  // 0 to 100 is a progress bar's default range, so a percentage goes in as it is; 120 is sent as
  // 100.
  if (c && c->kind == ControlKind::Progress) SendMessageW(c->hwnd, PBM_SETPOS, WPARAM(std::clamp(percent, 0, 100)), 0);
}

int Win32Dialog::progress(int id) const {
  const Control* c = find(id);
  return c && c->kind == ControlKind::Progress ? int(SendMessageW(c->hwnd, PBM_GETPOS, 0, 0)) : 0;
}

// Icon 0 takes the picture away. The handle loaded here belongs to the control's record until the
// next change or the destructor.
void Win32Dialog::set_icon(int id, int icon) {
  Control* c = find(id);
  if (!c || (c->kind != ControlKind::PushButton && c->kind != ControlKind::IconButton)) return;
  const bool flat = GetWindowLongPtrW(c->hwnd, GWL_STYLE) & BS_FLAT;
  HICON handle = icon ? load_icon_for(c->hwnd, icon, flat) : nullptr;
  put_icon(c->hwnd, handle);
  if (c->icon_handle) DestroyIcon(c->icon_handle);  // only once the button no longer shows it
  c->icon_handle = handle;
  c->icon = icon;
}

int Win32Dialog::icon(int id) const {
  const Control* c = find(id);
  return c ? c->icon : 0;
}

// Takes 0xRRGGBB; higher bits are dropped. Nothing is painted here: the repaint makes the control
// ask through WM_CTLCOLORSTATIC, which uses the stored colour.
void Win32Dialog::set_text_colour(int id, uint32_t rgb) {
  Control* c = find(id);
  if (!c) return;
  c->coloured = true;
  c->colour = rgb & 0xFFFFFFu;
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

void Win32Dialog::append_text(int id, std::string_view text) {
  const Control* c = find(id);
  if (!c || c->kind != ControlKind::LogEdit) return;
  // Inserted at the end: rewriting the whole pane for a line would grow with the pane. The
  // user's selection stays where it was.
  DWORD start = 0, end = 0;
  SendMessageW(c->hwnd, EM_GETSEL, WPARAM(&start), LPARAM(&end));
  const int length = GetWindowTextLengthW(c->hwnd);
  SendMessageW(c->hwnd, EM_SETSEL, WPARAM(length), LPARAM(length));
  // FALSE keeps the insertion out of the undo buffer. The converted text is a temporary, which
  // lives until the call has returned.
  SendMessageW(c->hwnd, EM_REPLACESEL, FALSE, LPARAM(win32::to_crlf(wide(text)).c_str()));
  SendMessageW(c->hwnd, EM_SETSEL, WPARAM(start), LPARAM(end));
  SendMessageW(c->hwnd, WM_VSCROLL, SB_BOTTOM, 0);
}

void Win32Dialog::add_context_items(int id, std::span<const MenuItem> items) {
  Control* c = find(id);
  if (!c) return;
  // The subclass is installed with the first items only; later calls just extend the list. An edit
  // without items of its own keeps the system's menu.
  if (c->context_items.empty() && !items.empty()) SetWindowSubclass(c->hwnd, context_subclass, 1, DWORD_PTR(this));
  c->context_items.insert(c->context_items.end(), items.begin(), items.end());
}

// Builds a new menu on every call, so greying follows the selection and text of the moment. The
// caller destroys it.
HMENU Win32Dialog::context_menu(int id) const {
  const Control* c = find(id);
  if (!c) return nullptr;
  HMENU menu = CreatePopupMenu();
  if (c->kind == ControlKind::LogEdit || c->kind == ControlKind::Edit) {
    DWORD start = 0, end = 0;
    SendMessageW(c->hwnd, EM_GETSEL, WPARAM(&start), LPARAM(&end));
    AppendMenuW(menu, MF_STRING | (start == end ? MF_GRAYED : 0), CONTEXT_COPY, L"&Copy");
    AppendMenuW(menu, MF_STRING | (GetWindowTextLengthW(c->hwnd) ? 0 : MF_GRAYED), CONTEXT_SELECT_ALL, L"Select &All");
    if (!c->context_items.empty()) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  for (const MenuItem& item : c->context_items) AppendMenuW(menu, MF_STRING, UINT_PTR(item.command), wide(item.text).c_str());
  return menu;
}

// Carries out what the menu returned; 0 means it was dismissed. Only a command among this
// control's own items reaches the logic.
void Win32Dialog::choose_context_command(int id, int command) {
  const Control* c = find(id);
  if (!c || command == 0) return;
  if (UINT(command) == CONTEXT_COPY) {
    SendMessageW(c->hwnd, WM_COPY, 0, 0);
  } else if (UINT(command) == CONTEXT_SELECT_ALL) {
    SendMessageW(c->hwnd, EM_SETSEL, 0, -1);
  } else if (events_) {
    for (const MenuItem& item : c->context_items)
      if (item.command == command) {
        events_->on_command(command);
        return;
      }
  }
}

bool Win32Dialog::on_control_context_menu(win32::Hwnd control, intptr_t lparam) {
  const int id = GetDlgCtrlID(control);
  const Control* c = find(id);
  if (!c || c->hwnd != control) return false;
  // The signed macros matter: a monitor left of or above the main one has negative screen
  // coordinates.
  POINT at{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  if (lparam == -1) {  // from the keyboard: at the control's corner
    at = {4, 4};
    ClientToScreen(control, &at);
  }
  SetFocus(control);
  HMENU menu = context_menu(id);
  // TPM_RETURNCMD makes the call return the chosen command and TPM_NONOTIFY sends no messages, so
  // the choice does not also arrive as a WM_COMMAND.
  const int command = int(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd_, nullptr));
  DestroyMenu(menu);
  choose_context_command(id, command);
  return true;
}

namespace {
// Inserts (TCM_INSERTITEMW) or renames (TCM_SETITEMW) the tab at index.
void send_tab_text(HWND tabs, UINT message, WPARAM index, std::string_view text) {
  std::wstring w = wide(text);
  // pszText is not const, so the text is handed over from a string of our own that outlives the
  // message.
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = w.data();
  SendMessageW(tabs, message, index, LPARAM(&item));
}
}  // namespace

void Win32Dialog::add_tab(int id, std::string_view text) {
  const Control* c = find(id);
  if (!c || c->kind != ControlKind::TabControl) return;
  // Inserting sends no selection change: nobody chose the first tab.
  send_tab_text(c->hwnd, TCM_INSERTITEMW, WPARAM(SendMessageW(c->hwnd, TCM_GETITEMCOUNT, 0, 0)), text);
  // The headers can take a different height once a tab is added, which moves the area left for the
  // pages.
  place_pages(id);
}

void Win32Dialog::set_tab_text(int id, int index, std::string_view text) {
  const Control* c = find(id);
  if (c && c->kind == ControlKind::TabControl) send_tab_text(c->hwnd, TCM_SETITEMW, WPARAM(index), text);
}

void Win32Dialog::select_tab(int id, int index) {
  const Control* c = find(id);
  if (!c || c->kind != ControlKind::TabControl) return;
  SendMessageW(c->hwnd, TCM_SETCURSEL, WPARAM(index), 0);
  // TCM_SETCURSEL sends no TCN_SELCHANGE, so the pages are switched here. The logic gets no
  // on_tab_selected for a choice it made itself.
  switch_pages(id);
}

// Gives -1 when the tab control has no tab selected, but 0 when the id is no tab control.
int Win32Dialog::current_tab(int id) const {
  const Control* c = find(id);
  return c && c->kind == ControlKind::TabControl ? int(SendMessageW(c->hwnd, TCM_GETCURSEL, 0, 0)) : 0;
}

std::unique_ptr<Dialog> Win32Dialog::create_page(const DialogTemplate& page, int tab, DialogEvents& events) {
  const Control* c = find(tab);
  if (!c || c->kind != ControlKind::TabControl) throw std::invalid_argument("create_page: control is not a tab control");
  return std::unique_ptr<Dialog>(new Win32Dialog(this, tab, page, events));
}

// The pages fill the tab control's display area (below the headers), above the control itself.
void Win32Dialog::place_pages(int tab) {
  const Control* c = find(tab);
  if (!c) return;
  RECT r{};
  GetClientRect(c->hwnd, &r);
  // With FALSE the message shrinks the control's rectangle to its display area; the result is
  // still in the control's coordinates and is mapped to the dialog's next.
  SendMessageW(c->hwnd, TCM_ADJUSTRECT, FALSE, LPARAM(&r));
  MapWindowPoints(c->hwnd, hwnd_, reinterpret_cast<POINT*>(&r), 2);
  for (Win32Dialog* page : tab_pages_.of(tab))
    SetWindowPos(page->hwnd_, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
}

void Win32Dialog::switch_pages(int tab) {
  place_pages(tab);
  tab_pages_.show_only(tab, current_tab(tab),
                       [](Win32Dialog& page, bool shown) { ShowWindow(page.hwnd_, shown ? SW_SHOWNA : SW_HIDE); });
}

void Win32Dialog::set_visible(bool visible) {
  // A page is shown without activation, so it does not take the focus from the dialog around it.
  if (hwnd_) ShowWindow(hwnd_, visible ? (tab_pages_.parent() ? SW_SHOWNA : SW_SHOW) : SW_HIDE);
}

bool Win32Dialog::visible() const { return hwnd_ && IsWindowVisible(hwnd_); }

void Win32Dialog::set_caption(std::string_view text) {
  if (hwnd_) SetWindowTextW(hwnd_, wide(text).c_str());
}

void Win32Dialog::set_window_icon(int icon) {
  if (!hwnd_ || tab_pages_.parent()) return;
  window_icon_ = icon;
  load_window_icons();
}

// At the sizes the window's monitor asks for.
void Win32Dialog::load_window_icons() {
  if (!window_icon_) return;
  const int sizes[2][2] = {{GetSystemMetricsForDpi(SM_CXICON, dpi_), GetSystemMetricsForDpi(SM_CYICON, dpi_)},
                           {GetSystemMetricsForDpi(SM_CXSMICON, dpi_), GetSystemMetricsForDpi(SM_CYSMICON, dpi_)}};
  for (int i = 0; i < 2; ++i) {
    HICON handle = static_cast<HICON>(
        LoadImageW(instance(), MAKEINTRESOURCEW(window_icon_), IMAGE_ICON, sizes[i][0], sizes[i][1], 0));
    SendMessageW(hwnd_, WM_SETICON, i == 0 ? ICON_BIG : ICON_SMALL, LPARAM(handle));
    if (window_icons_[i]) DestroyIcon(window_icons_[i]);
    window_icons_[i] = handle;
  }
}

void Win32Dialog::set_menu(std::span<const MenuEntry> entries) {
  if (!hwnd_ || tab_pages_.parent()) return;  // pages have no menu
  HMENU bar = CreateMenu();
  for (const MenuEntry& entry : entries) {
    const std::wstring text = wide(entry.text);
    // An entry without items is a command directly on the bar.
    if (entry.items.empty()) {
      AppendMenuW(bar, MF_STRING, UINT_PTR(entry.command), text.c_str());
      continue;
    }
    HMENU popup = CreatePopupMenu();
    for (const MenuItem& item : entry.items) AppendMenuW(popup, MF_STRING, UINT_PTR(item.command), wide(item.text).c_str());
    // The bar now owns the popup: destroying the bar destroys it too.
    AppendMenuW(bar, MF_POPUP, UINT_PTR(popup), text.c_str());
  }
  // The bar takes its height from the client area: the window grows by it, so the controls
  // keep the room the template gives them (a bar that wraps takes more).
  RECT before{}, after{}, window{};
  GetClientRect(hwnd_, &before);
  SetMenu(hwnd_, bar);
  // The old bar is destroyed only after SetMenu has taken it out of the window.
  if (menu_) DestroyMenu(menu_);
  menu_ = bar;
  GetClientRect(hwnd_, &after);
  GetWindowRect(hwnd_, &window);
  SetWindowPos(hwnd_, nullptr, 0, 0, window.right - window.left,
               window.bottom - window.top + (before.bottom - after.bottom), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Dialog::check_menu_item(int command, bool checked) {
  if (menu_) CheckMenuItem(menu_, UINT(command), MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
}

void Win32Dialog::set_shortcuts(std::span<const Shortcut> shortcuts) {
  if (!hwnd_ || tab_pages_.parent()) return;  // the top-level dialog takes the keys for its pages too
  std::vector<ACCEL> keys;
  for (const Shortcut& s : shortcuts) {
    // The virtual key codes of letters are the capitals' character codes, so a lower-case letter
    // would not match and is refused.
    if (s.ctrl_letter >= 'A' && s.ctrl_letter <= 'Z')
      keys.push_back({FVIRTKEY | FCONTROL, WORD(s.ctrl_letter), WORD(s.command)});
    else if (s.function_key >= 1 && s.function_key <= 24)
      keys.push_back({FVIRTKEY, WORD(VK_F1 + s.function_key - 1), WORD(s.command)});
  }
  HACCEL table = keys.empty() ? nullptr : CreateAcceleratorTableW(keys.data(), int(keys.size()));
  // The new table, or null for none, is made known before the old one is destroyed, so no key is
  // looked up in a dead table.
  win32::set_accelerators(hwnd_, table);
  if (accelerators_) DestroyAcceleratorTable(accelerators_);
  accelerators_ = table;
}

// Marks the search as done, so set_task_progress never replaces this object with the system's; a
// null one turns the progress off.
void Win32Dialog::set_taskbar(std::unique_ptr<TaskbarProgress> taskbar) {
  taskbar_ = std::move(taskbar);
  taskbar_looked_for_ = true;
}

void Win32Dialog::set_task_progress(TaskProgress state, int percent) {
  if (Win32Dialog* parent = tab_pages_.parent()) {
    parent->set_task_progress(state, percent);
    return;
  }
  if (!hwnd_) return;
  if (!taskbar_looked_for_) {
    // Set before the attempt: if the system offers no taskbar interface, it is not asked again for
    // each step of progress.
    taskbar_looked_for_ = true;
    taskbar_ = system_taskbar();
  }
  if (!taskbar_) return;
  taskbar_->set_state(hwnd_, state);
  // A value is sent only in the normal state, after the state itself.
  if (state == TaskProgress::Normal) taskbar_->set_value(hwnd_, std::clamp(percent, 0, 100));
}

namespace {

// ITaskbarList3 as the taskbar button's progress.
class SystemTaskbar : public TaskbarProgress {
public:
  // Takes over the caller's reference and releases it in the destructor.
  explicit SystemTaskbar(ITaskbarList3* list) : list_(list) {}
  ~SystemTaskbar() override { list_->Release(); }
  void set_state(win32::Hwnd window, TaskProgress state) override {
    // Indexed by the enum's value, so a change to the order or number of TaskProgress states needs
    // the same change here.
    const TBPFLAG flags[] = {TBPF_NOPROGRESS, TBPF_NORMAL, TBPF_ERROR};
    list_->SetProgressState(window, flags[int(state)]);
  }
  void set_value(win32::Hwnd window, int percent) override { list_->SetProgressValue(window, ULONGLONG(percent), 100); }

private:
  ITaskbarList3* list_;
};

}  // namespace

// Null when the interface cannot be created, for instance where COM is not started on this thread,
// or when HrInit fails. The dialog then works without taskbar progress.
std::unique_ptr<TaskbarProgress> system_taskbar() {
  ITaskbarList3* list = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                              reinterpret_cast<void**>(&list))) || !list)
    return nullptr;
  if (FAILED(list->HrInit())) {
    list->Release();
    return nullptr;
  }
  return std::make_unique<SystemTaskbar>(list);
}

// Fonts and places are rescaled before the window takes the suggested rectangle, because that
// resize runs follow_size, which needs the scaled anchors. Pages and icons come last, as they are
// sized from the controls' final places.
void Win32Dialog::on_dpi_changed(unsigned dpi, const void* suggested_rect) {
  const RECT& r = *static_cast<const RECT*>(suggested_rect);
  if (dpi && dpi != dpi_) {
    // The dialog font at the new size; the emphasis follows it in each dialog.
    LOGFONTW font{};
    GetObjectW(font_of(hwnd_), sizeof font, &font);
    // From 96 to 144 DPI a height of -12 becomes -18.
    font.lfHeight = MulDiv(font.lfHeight, int(dpi), int(dpi_));
    HFONT old_font = dialog_font_;
    dialog_font_ = CreateFontIndirectW(&font);
    const unsigned from = dpi_;
    rescale(from, dpi, dialog_font_);
    for (Win32Dialog* page : tab_pages_.all()) page->rescale(from, dpi, dialog_font_);
    // Deleted only when this dialog and its pages have the new font. At the first change it is
    // null: the template's font belongs to the dialog manager.
    if (old_font) DeleteObject(old_font);
    load_window_icons();
  }
  SetWindowPos(hwnd_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  for (int tab : tab_pages_.tabs()) place_pages(tab);
  for (Win32Dialog* page : tab_pages_.all()) page->reload_icons();
  reload_icons();
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Scales one dialog and its children. The old DPI is passed in because dpi_ is overwritten first;
// each page has its own anchors and emphasis font but shares the caller's dialog font.
void Win32Dialog::rescale(unsigned from_dpi, unsigned to_dpi, HFONT dialog_font) {
  dpi_ = to_dpi;
  auto scale = [&](Place p) {
    auto s = [&](int v) { return MulDiv(v, int(to_dpi), int(from_dpi)); };
    // Scales the edges and takes the size from them, so controls that touch still touch. From 96
    // to 120, x 3 and width 6 become 4 and 7: the edge at 9 goes to 11, exactly where a neighbour
    // starting at 9 goes.
    return Place{s(p.x), s(p.y), s(p.x + p.width) - s(p.x), s(p.y + p.height) - s(p.y)};
  };
  template_client_ = scale(template_client_);
  for (Anchor& a : anchors_) a.place = scale(a.place);
  HFONT old_emphasis = emphasis_font_;
  if (old_emphasis) emphasis_font_ = emphasis_font_for(dialog_font);
  SendMessageW(hwnd_, WM_SETFONT, WPARAM(dialog_font), FALSE);
  for (HWND child = GetWindow(hwnd_, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT place{};
    GetWindowRect(child, &place);
    MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&place), 2);
    auto scaled = [&](LONG v) { return MulDiv(v, int(to_dpi), int(from_dpi)); };
    // (Pages are placed over their tab control afterwards.)
    SetWindowPos(child, nullptr, scaled(place.left), scaled(place.top), scaled(place.right) - scaled(place.left),
                 scaled(place.bottom) - scaled(place.top), SWP_NOZORDER | SWP_NOACTIVATE);
    // The old font's handle is how an emphasised control is recognised, so that font is deleted
    // only after the loop.
    const bool emphasised = old_emphasis && font_of(child) == old_emphasis;
    SendMessageW(child, WM_SETFONT, WPARAM(emphasised ? emphasis_font_ : dialog_font), FALSE);
  }
  if (old_emphasis) DeleteObject(old_emphasis);
}

// Each icon at the size its control has now.
void Win32Dialog::reload_icons() {
  for (auto& [id, c] : controls_)
    if (c.icon) set_icon(id, c.icon);
  for (TemplateIcon& icon : template_icons_) {
    HICON handle = load_icon_for(icon.hwnd, icon.icon, GetWindowLongPtrW(icon.hwnd, GWL_STYLE) & BS_FLAT);
    put_icon(icon.hwnd, handle);
    DestroyIcon(icon.handle);
    icon.handle = handle;
  }
}

bool Win32Dialog::open_document(std::string_view utf8_path) {
  const std::wstring path = wide(utf8_path);
  const HINSTANCE started = ShellExecuteW(top().hwnd_, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success by a value above 32; the HINSTANCE is no real module handle.
  return reinterpret_cast<INT_PTR>(started) > 32;
}

// Only marks the dialog as ended and hides it; the window lives until the object is destroyed.
// Without the posted message run() would stay in GetMessageW until some other message came.
void Win32Dialog::end(int result) {
  ended_ = true;
  result_ = result;
  if (!hwnd_) return;
  ShowWindow(hwnd_, SW_HIDE);
  PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes the modal loop
}

// Returns at once with the stored result when the dialog has already ended, has no window or is a
// page. A dialog ended before run() is therefore never shown.
int Win32Dialog::run() {
  if (ended_ || !hwnd_ || tab_pages_.parent()) return result_;
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  MSG msg;
  while (!ended_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // This loop has swallowed the WM_QUIT, so it is posted again; without that the outer loop
      // would go on waiting.
      if (got == 0) PostQuitMessage(int(msg.wParam));  // for the outer loop
      break;
    }
    win32::dispatch(msg);
  }
  return result_;
}

bool Win32Dialog::can_ask() const {
  const Win32Dialog& t = top();
  return t.hwnd_ && IsWindowVisible(t.hwnd_);
}

namespace {

// MessageBoxW labels its buttons in the system's language: the box gets the program's labels as
// it first activates (the first activation on this thread once the hook is set is the box's).
thread_local HHOOK box_hook = nullptr;

LRESULT CALLBACK label_box_buttons(int code, WPARAM wparam, LPARAM lparam) {
  const HHOOK hook = box_hook;
  if (code == HCBT_ACTIVATE && hook) {
    // Cleared so that message_box_in_our_language does not unhook a second time; the local copy is
    // still needed for CallNextHookEx.
    box_hook = nullptr;
    UnhookWindowsHookEx(hook);
    const HWND box = reinterpret_cast<HWND>(wparam);
    for (const auto& [id, text] : {std::pair{IDOK, res::OK_TEXT}, {IDYES, res::YES_TEXT}, {IDNO, res::NO_TEXT}})
      if (HWND button = GetDlgItem(box, id)) SetWindowTextW(button, wide(i18n::tr(text)).c_str());
  }
  return CallNextHookEx(hook, code, wparam, lparam);
}

int message_box_in_our_language(HWND owner, std::string_view text, UINT style) {
  box_hook = SetWindowsHookExW(WH_CBT, label_box_buttons, nullptr, GetCurrentThreadId());
  const int answer = MessageBoxW(owner, wide(text).c_str(), window_text(owner).c_str(), style | MB_TASKMODAL);
  // Still set only when no window was activated, for example because the box could not be opened.
  // The hook must not stay behind to relabel some later window.
  if (box_hook) UnhookWindowsHookEx(std::exchange(box_hook, nullptr));
  return answer;
}

}  // namespace

// A box nobody can answer would block its caller for good: without someone to ask none opens
// and the answer is the default one.
void Win32Dialog::message_box(std::string_view text) {
  if (!can_ask()) return;
  message_box_in_our_language(top().hwnd_, text, MB_OK);
}

bool Win32Dialog::ask_yes_no(std::string_view question) {
  if (!can_ask()) return false;
  // The second button, No, is the default one, so a hasty Enter declines. A box that fails to open
  // also counts as No.
  return message_box_in_our_language(top().hwnd_, question, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

namespace {

// The system's open or save dialog over owner; "" when cancelled.
std::string ask_file_name(HWND owner, bool save, std::string_view title, std::string_view default_name,
                          std::string_view filter) {
  std::wstring extension;
  const std::wstring filters = file_dialog_filter(filter, &extension);
  const std::wstring caption = wide(title);
  std::wstring path = wide(default_name);
  // The dialog writes its answer over the default name in this buffer. resize fills the rest with
  // zeros, which also ends the default name.
  path.resize(std::max<size_t>(path.size() + 1, 32768), L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filters.c_str();
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = DWORD(path.size());
  ofn.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
  // OFN_NOCHANGEDIR keeps browsing from changing the program's current directory, on which
  // relative paths depend.
  ofn.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (save) {
    // The filter's first real extension is added to a name typed without one.
    ofn.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    ofn.Flags |= OFN_OVERWRITEPROMPT;
  } else {
    ofn.Flags |= OFN_FILEMUSTEXIST;
  }
  if (!(save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn))) return {};
  // c_str() ends the result at the first zero; the string itself still has the whole buffer's
  // length.
  return utf8(path.c_str());
}

}  // namespace

std::string Win32Dialog::open_file(std::string_view filter) {
  return can_ask() ? ask_file_name(top().hwnd_, false, {}, {}, filter) : std::string();
}

std::string Win32Dialog::save_file(std::string_view title, std::string_view default_name, std::string_view filter) {
  return can_ask() ? ask_file_name(top().hwnd_, true, title, default_name, filter) : std::string();
}

void Win32Dialog::run_modal(const DialogTemplate& dialog) {
  if (!can_ask()) return;
  const TemplateWriter t = write_template(dialog, DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, true);
  ModalRun run{&dialog, {}};
  // Returns only when the box has closed, so the template and run can live on the stack, and the
  // icons are destroyed after their controls.
  DialogBoxIndirectParamW(instance(), t.data(), top().hwnd_, modal_procedure, LPARAM(&run));
  for (HICON icon : run.icons) DestroyIcon(icon);
}

namespace {
// The size comctl32 5 and 6 both take: 6's larger one is refused by 5.
TTTOOLINFOW tool_of(HWND dialog, HWND control) {
  TTTOOLINFOW tool{};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = dialog;
  tool.uId = UINT_PTR(control);
  return tool;
}
}  // namespace

// An empty text removes the tip. The tooltip window is made on first use and is owned by the
// dialog, so the system destroys it with the dialog.
void Win32Dialog::set_tooltip(int id, std::string_view utf8) {
  const Control* c = find(id);
  if (!c) return;
  std::wstring text = wide(utf8);
  TTTOOLINFOW tool = tool_of(hwnd_, c->hwnd);
  if (text.empty()) {
    if (tooltip_) SendMessageW(tooltip_, TTM_DELTOOLW, 0, LPARAM(&tool));
    return;
  }
  if (!tooltip_) {
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, instance(), nullptr);
    if (!tooltip_) return;
    // A long line wraps inside the tip rather than running off the screen.
    SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, LPARAM(MulDiv(400, int(dpi_), 96)));
  }
  // A static control passes the mouse through to its dialog unless it notifies, and the tip
  // hears only the mouse over the control itself.
  if (c->kind == ControlKind::Label || c->kind == ControlKind::FramedLabel)
    SetWindowLongPtrW(c->hwnd, GWL_STYLE, GetWindowLongPtrW(c->hwnd, GWL_STYLE) | SS_NOTIFY);
  // The query writes into its structure, so it gets a copy and tool stays as it was for the
  // message below.
  TTTOOLINFOW known = tool;
  const bool added = SendMessageW(tooltip_, TTM_GETTOOLINFOW, 0, LPARAM(&known)) != 0;
  tool.lpszText = text.data();
  SendMessageW(tooltip_, added ? TTM_UPDATETIPTEXTW : TTM_ADDTOOLW, 0, LPARAM(&tool));
}

std::string Win32Dialog::tooltip(int id) const {
  const Control* c = find(id);
  if (!c || !tooltip_) return {};
  TTTOOLINFOW tool = tool_of(hwnd_, c->hwnd);
  if (!SendMessageW(tooltip_, TTM_GETTOOLINFOW, 0, LPARAM(&tool))) return {};
  // Room for 4095 characters and the terminator; a longer tip comes back cut.
  std::wstring text(4096, L'\0');
  tool.lpszText = text.data();
  SendMessageW(tooltip_, TTM_GETTEXTW, WPARAM(text.size()), LPARAM(&tool));
  return utf8(text.c_str());
}

std::unique_ptr<Dialog> Win32DialogFactory::create_dialog(const DialogTemplate& dialog, DialogEvents& events) {
  return std::make_unique<Win32Dialog>(dialog, events);
}

// A Dialog that is not a Win32Dialog makes the cast throw std::bad_cast.
int Win32DialogFactory::run(Dialog& dialog) { return dynamic_cast<Win32Dialog&>(dialog).run(); }

}  // namespace platform
