// The Windows dialog backend against the shared small templates, run under Wine: the user's
// side goes through the windows themselves (BM_CLICK, keys through the dialog manager, a click
// on a tab header, WM_CLOSE), as a user's input would.

#include <gtest/gtest.h>

#include "desktop/win32/win32_desktop.h"
#include "desktop/win32/win32_dialog.h"
#include "desktop/win32/win32_hand_over.h"
#include "desktop/win32/win32_text.h"
#include "desktop/win32/win32_window.h"
#include "i18n/i18n.h"
#include "res/templates.h"
#include "templates_fixture.h"

// After the plain headers: Windows defines some of their names as macros.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>

namespace {
using namespace fixture;
using Log = std::vector<std::string>;

std::string str(int id) { return std::to_string(id); }

// Names longer than 63 characters are cut. If the call fails, the zeroed buffer gives an empty
// string, which matches no class name the tests compare with.
std::wstring class_of(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

LONG_PTR style_of(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_STYLE); }

// A key as the message loop hands it over: through the dialog manager.
void press(HWND target, WPARAM key) {
  // The message is built by hand and never queued, so target gets the key whether or not it has
  // the focus. Pumping afterwards lets whatever the key posted run before the caller checks the
  // result.
  MSG msg{target, WM_KEYDOWN, key, 0};
  platform::win32::dispatch(msg);
  platform::win32::pump_pending();
}

// Members are built from top to bottom and destroyed in reverse, so the order matters: the desktop
// exists before the first window, and events outlives the dialog that reports to it. The dialog
// starts hidden, and tests that need focus or visible boxes show it themselves.
struct Win32DialogTest : ::testing::Test {
  int argc = 0;
  platform::Win32Desktop desktop{argc, nullptr, false};
  Events events;
  platform::Win32Dialog dialog{main_dialog, events};
  HWND hwnd(int id) { return dialog.control(id); }
};

TEST_F(Win32DialogTest, EachKindBecomesItsWindowPlacedInDialogUnitsAndStateRoundTrips) {
  const struct {
    int id;
    const wchar_t* window_class;
  } kinds[] = {{GROUP, L"Button"}, {PATH, L"Edit"}, {GO, L"Button"}, {TABS, WC_TABCONTROLW},
               {PANE, L"Edit"}, {BAR, PROGRESS_CLASSW}, {STATUS, L"Static"}};
  // The class comparison ignores case, since window class names are not case-sensitive.
  for (auto [id, window_class] : kinds) {
    ASSERT_NE(hwnd(id), nullptr) << id;
    EXPECT_EQ(_wcsicmp(class_of(hwnd(id)).c_str(), window_class), 0) << id;
  }
  EXPECT_EQ(dialog.control(999), nullptr);
  EXPECT_TRUE(style_of(hwnd(PANE)) & ES_MULTILINE);
  EXPECT_TRUE(style_of(hwnd(PANE)) & ES_READONLY);

  // Places follow the dialog font as the system converts dialog units.
  for (const ControlTemplate& c : main_controls) {
    // The template gives x, y, width and height, while MapDialogRect wants edges. A control at x
    // 10 with width 50 therefore goes in as left 10 and right 60.
    RECT expected{c.x, c.y, c.x + c.width, c.y + c.height};
    MapDialogRect(dialog.hwnd(), &expected);
    RECT actual{};
    GetWindowRect(hwnd(c.id), &actual);
    // GetWindowRect answers in screen coordinates. The rectangle is treated as two points and
    // moved into the dialog's client area, where the expected place is also measured.
    MapWindowPoints(nullptr, dialog.hwnd(), reinterpret_cast<POINT*>(&actual), 2);
    EXPECT_EQ(actual.left, expected.left) << c.id;
    EXPECT_EQ(actual.bottom, expected.bottom) << c.id;
  }

  EXPECT_FALSE(dialog.enabled(OFF_BUTTON));
  EXPECT_FALSE(dialog.shown(HIDDEN_BUTTON));
  EXPECT_EQ(dialog.icon(HIDDEN_BUTTON), 127);
  EXPECT_NE(SendMessageW(hwnd(HIDDEN_BUTTON), BM_GETIMAGE, IMAGE_ICON, 0), 0) << "the icon resource is shown";
  // Non-ASCII text goes in and comes back as UTF-8, which checks the conversion to and from the
  // system's UTF-16 in both directions.
  for (int id : {GROUP, PATH, GO, STATUS, PANE}) {
    dialog.set_text(id, "仿真器 " + str(id));
    EXPECT_EQ(dialog.text(id), "仿真器 " + str(id)) << id;
  }
  // A multi-line edit breaks lines at CR LF only, so a bare newline would leave a single line. Two
  // newlines make three lines, the last one empty, and reading the text back must give plain
  // newlines again.
  dialog.set_text(PANE, "一\n二\n");
  EXPECT_EQ(SendMessageW(hwnd(PANE), EM_GETLINECOUNT, 0, 0), 3) << "the pane shows lines, not one long line";
  EXPECT_EQ(dialog.text(PANE), "一\n二\n");

  dialog.enable(OFF_BUTTON, true);
  dialog.show(HIDDEN_BUTTON, true);
  EXPECT_TRUE(IsWindowEnabled(hwnd(OFF_BUTTON)));
  // The dialog has not been made visible yet. IsWindowVisible would say no here because it also
  // takes the parents into account, so shown has to answer for the control's own state.
  EXPECT_TRUE(dialog.shown(HIDDEN_BUTTON)) << "shown even while the dialog is not";
  dialog.set_progress(BAR, 55);
  EXPECT_EQ(SendMessageW(hwnd(BAR), PBM_GETPOS, 0, 0), 55);
  EXPECT_EQ(dialog.progress(BAR), 55);
  // A number the template does not hold gets a neutral answer: empty text, not enabled, progress
  // 0.
  EXPECT_EQ(dialog.text(999), "");
  EXPECT_FALSE(dialog.enabled(999));
  EXPECT_EQ(dialog.progress(999), 0);
}

// The engineer's password is typed into an edit that never shows it, and the logic reads it.
TEST_F(Win32DialogTest, ThePasswordIsNeverShownAndStillRead) {
  platform::Win32Dialog page{res::production_page(), events};
  HWND password = page.control(res::IDC_PASSWORD);
  ASSERT_NE(password, nullptr);
  // ES_PASSWORD changes only what the edit draws. The owning process still reads the real
  // characters, which the round trip below confirms.
  EXPECT_TRUE(style_of(password) & ES_PASSWORD);
  page.set_text(res::IDC_PASSWORD, "geheim");
  EXPECT_EQ(page.text(res::IDC_PASSWORD), "geheim");
}

// An edit is reported when the focus leaves it after a change, or on Enter. Here the click gives
// one command, the first leave gives one edit, the second leave gives nothing, and Enter gives the
// second edit: three entries in all.
TEST_F(Win32DialogTest, ClicksAndEditsTheUserChangedReachTheLogic) {
  dialog.set_visible(true);
  SendMessageW(hwnd(GO), BM_CLICK, 0, 0);
  SendMessageW(hwnd(OFF_BUTTON), BM_CLICK, 0, 0);  // disabled: no click
  SetFocus(hwnd(PATH));
  // WM_CHAR marks the edit as changed the way typing does.
  SendMessageW(hwnd(PATH), WM_CHAR, L'x', 0);
  SetFocus(hwnd(GO));  // the changed edit is left
  SetFocus(hwnd(PATH));
  SetFocus(hwnd(GO));  // left again, unchanged: nothing new
  SetFocus(hwnd(PATH));
  press(hwnd(PATH), VK_RETURN);  // Enter is always news
  EXPECT_EQ(events.log, (Log{"command " + str(GO), "edit " + str(PATH), "edit " + str(PATH)}));
  EXPECT_TRUE(dialog.visible()) << "Enter does not end the dialog";

  // No event of a dialog being torn down (its edit losing the focus) reaches the logic.
  Events other;
  {
    // The dialog is destroyed while its edit has the focus and holds an unreported change, the
    // state in which losing the focus would normally send an edit event.
    platform::Win32Dialog doomed(main_dialog, other);
    doomed.set_visible(true);
    SetFocus(doomed.control(PATH));
    SendMessageW(doomed.control(PATH), WM_CHAR, L'x', 0);
  }
  EXPECT_TRUE(other.log.empty());
}

// Each way of closing asks the logic first and names its source, so the close box and Esc leave
// different entries. While allow_close is false the window must survive both.
TEST_F(Win32DialogTest, TheLogicDecidesWhetherCloseBoxAndEscEndTheDialog) {
  dialog.set_visible(true);
  SendMessageW(dialog.hwnd(), WM_CLOSE, 0, 0);
  press(hwnd(PATH), VK_ESCAPE);
  EXPECT_TRUE(dialog.visible()) << "refused: the window stays open";
  EXPECT_EQ(events.log, (Log{"close box", "close escape"}));

  events.allow_close = true;
  SendMessageW(dialog.hwnd(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(dialog.visible());
  platform::Win32DialogFactory factory;
  // The dialog has already ended, so nothing could end it a second time. A run that entered its
  // loop here would hang the test.
  EXPECT_EQ(factory.run(dialog), 0) << "ended before the modal loop: returns at once";
}

TEST_F(Win32DialogTest, TheModalLoopServesEventsUntilEnd) {
  // The call is queued before run starts, so only the modal loop itself can carry it out. The
  // value given to end comes back as the result of run.
  desktop.loop().post([&] { dialog.end(7); });
  EXPECT_EQ(desktop.dialogs().run(dialog), 7);
  EXPECT_FALSE(dialog.visible());
}

TEST_F(Win32DialogTest, AppendingALineNeverRewritesThePaneNorLosesTheUsersSelection) {
  int rewrites = 0;
  // The subclass counts each WM_SETTEXT that reaches the pane. A lambda used as a window procedure
  // cannot capture, so the counter's address travels as the reference data.
  SetWindowSubclass(hwnd(PANE), [](HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR data) -> LRESULT {
    if (msg == WM_SETTEXT) ++*reinterpret_cast<int*>(data);
    return DefSubclassProc(h, msg, w, l);
  }, 7, DWORD_PTR(&rewrites));
  dialog.append_text(PANE, "12:00:00 one\n");
  // Selects the first two characters as a user might. Appending has to put the selection back
  // after it has added text at the end.
  SendMessageW(hwnd(PANE), EM_SETSEL, 0, 2);
  dialog.append_text(PANE, "12:00:01 two\n");
  EXPECT_EQ(rewrites, 0);
  EXPECT_EQ(dialog.text(PANE), "12:00:00 one\n12:00:01 two\n");
  DWORD start = 0, end = 0;
  SendMessageW(hwnd(PANE), EM_GETSEL, WPARAM(&start), LPARAM(&end));
  EXPECT_EQ(std::pair(start, end), std::pair(DWORD(0), DWORD(2)));

  // Past the edit's default limit of about 32K characters the log goes on growing.
  const std::string line(99, 'x');
  for (int i = 0; i < 500; ++i) dialog.append_text(PANE, line + "\n");
  // Lengths count CR LF as two characters. The two first lines are 12 + 2 each, so 28, and each
  // long line is 99 + 2 = 101, which makes 28 + 50500 = 50528, well beyond the default limit.
  EXPECT_EQ(GetWindowTextLengthW(hwnd(PANE)), 28 + 500 * 101);
}

TEST_F(Win32DialogTest, TheUsersTabShowsItsPageBeforeTheLogicHears) {
  dialog.add_tab(TABS, "一");
  dialog.add_tab(TABS, "二");
  EXPECT_TRUE(events.log.empty()) << "adding a tab is nobody's choice";
  Events page_events;
  // Both pages share one event log, separate from the dialog's, so the test can tell whose logic
  // heard an event.
  auto first = dialog.create_page(page_dialog, TABS, page_events);
  auto second = dialog.create_page(page_dialog, TABS, page_events);
  dialog.set_visible(true);
  EXPECT_FALSE(platform::inspect(*first).visible()) << "hidden until shown";
  dialog.select_tab(TABS, 0);
  EXPECT_TRUE(platform::inspect(*first).visible());
  EXPECT_FALSE(platform::inspect(*second).visible());
  EXPECT_TRUE(events.log.empty()) << "select does not report";

  RECT display{};
  GetClientRect(hwnd(TABS), &display);
  // With FALSE the macro turns the control's whole rectangle into the area left for a page below
  // the headers. That area is then mapped to the dialog's coordinates, because the page is a child
  // of the dialog and not of the tab control.
  TabCtrl_AdjustRect(hwnd(TABS), FALSE, &display);
  MapWindowPoints(hwnd(TABS), dialog.hwnd(), reinterpret_cast<POINT*>(&display), 2);
  RECT page{};
  HWND page_hwnd = static_cast<platform::Win32Dialog&>(*first).hwnd();
  GetWindowRect(page_hwnd, &page);
  MapWindowPoints(nullptr, dialog.hwnd(), reinterpret_cast<POINT*>(&page), 2);
  EXPECT_TRUE(EqualRect(&page, &display)) << "the page fills the display area";
  EXPECT_EQ(GetParent(page_hwnd), dialog.hwnd());

  bool switched_at_event = false;
  // The check runs inside the event itself, so it records what was visible when the logic was
  // told. Looking only afterwards would also pass if the pages were switched after the report.
  events.on_tab = [&] { switched_at_event = platform::inspect(*second).visible() && !platform::inspect(*first).visible(); };
  RECT header{};
  TabCtrl_GetItemRect(hwnd(TABS), 1, &header);
  // The click lands in the middle of the second header, index 1, in the tab control's own client
  // coordinates, which is what mouse messages carry.
  const LPARAM at = MAKELPARAM((header.left + header.right) / 2, (header.top + header.bottom) / 2);
  SendMessageW(hwnd(TABS), WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(hwnd(TABS), WM_LBUTTONUP, 0, at);
  EXPECT_TRUE(switched_at_event);
  EXPECT_EQ(events.log, Log{"tab " + str(TABS) + " 1"});
  EXPECT_EQ(dialog.current_tab(TABS), 1);

  SendMessageW(static_cast<platform::Win32Dialog&>(*second).control(PAGE_BUTTON), BM_CLICK, 0, 0);
  EXPECT_EQ(page_events.log, Log{"command " + str(PAGE_BUTTON)});
  EXPECT_EQ(events.log.size(), 1u) << "the page's events go to the page's logic";
}

TEST_F(Win32DialogTest, TheResultLooksFlatCentredEmphasisedAndColoured) {
  dialog.add_tab(TABS, "一");
  Events page_events;
  auto owned = dialog.create_page(page_dialog, TABS, page_events);
  auto& page = static_cast<platform::Win32Dialog&>(*owned);
  HWND result = page.control(PAGE_RESULT), text = page.control(PAGE_TEXT);
  EXPECT_TRUE(style_of(result) & BS_FLAT);
  EXPECT_FALSE(style_of(result) & WS_TABSTOP);
  // The static control's type is a number within a group of bits and not a single flag, so the
  // mask is needed before comparing.
  EXPECT_EQ(style_of(text) & SS_TYPEMASK, SS_CENTER);

  LOGFONTW dialog_font{}, emphasis{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(page.hwnd(), WM_GETFONT, 0, 0)), sizeof dialog_font, &dialog_font);
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0)), sizeof emphasis, &emphasis);
  EXPECT_EQ(emphasis.lfWeight, FW_BOLD);
  // lfHeight is negative when it gives the character height, so sizes are compared without their
  // sign.
  EXPECT_GT(std::abs(emphasis.lfHeight), std::abs(dialog_font.lfHeight));

  // The image handle is kept so that the change of icon can be seen in the control itself and not
  // only in the number the dialog remembers.
  const LRESULT before = SendMessageW(result, BM_GETIMAGE, IMAGE_ICON, 0);
  page.set_icon(PAGE_RESULT, 147);
  EXPECT_EQ(page.icon(PAGE_RESULT), 147);
  EXPECT_NE(SendMessageW(result, BM_GETIMAGE, IMAGE_ICON, 0), before);

  // The colour is written with red in the highest byte, while a COLORREF keeps red in the lowest.
  // 0x108020 must therefore arrive as red 0x10, green 0x80 and blue 0x20.
  page.set_text_colour(PAGE_TEXT, 0x108020);
  // A memory device context takes the place of the one a painting control would send, so the
  // colour can be read without drawing anything.
  HDC dc = CreateCompatibleDC(nullptr);
  SendMessageW(page.hwnd(), WM_CTLCOLORSTATIC, WPARAM(dc), LPARAM(text));
  EXPECT_EQ(GetTextColor(dc), RGB(0x10, 0x80, 0x20));
  // An odd colour is set first, so the next check passes only if the handling of the message puts
  // the system's colour in, and not because an old value was left over.
  SetTextColor(dc, RGB(1, 2, 3));
  SendMessageW(page.hwnd(), WM_CTLCOLORSTATIC, WPARAM(dc), LPARAM(page.control(PAGE_BUTTON)));
  EXPECT_EQ(GetTextColor(dc), GetSysColor(COLOR_WINDOWTEXT)) << "other controls keep the system's colour";
  DeleteDC(dc);
}

TEST_F(Win32DialogTest, MenuCommandsPopupsCheckMarksAndContextItems) {
  RECT before{}, after{};
  GetClientRect(dialog.hwnd(), &before);
  dialog.set_menu(menu);
  GetClientRect(dialog.hwnd(), &after);
  // A menu bar takes its height from the client area unless the window grows by as much, so an
  // equal client height means the controls at the bottom are not cut off.
  EXPECT_EQ(after.bottom, before.bottom) << "the bar takes no room from the controls";
  HMENU bar = dialog.menu();
  ASSERT_EQ(GetMenuItemCount(bar), 2);
  HMENU popup = GetSubMenu(bar, 0);
  ASSERT_NE(popup, nullptr);

  // The low word is the popup's position in the bar and the high word says it is not the system
  // menu. Position 0 is what the logic receives.
  SendMessageW(dialog.hwnd(), WM_INITMENUPOPUP, WPARAM(popup), MAKELPARAM(0, FALSE));
  SendMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(CMD_SOUND, 0), 0);
  SendMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(CMD_ABOUT, 0), 0);
  EXPECT_EQ(events.log, (Log{"popup 0", "command " + str(CMD_SOUND), "command " + str(CMD_ABOUT)}));

  dialog.check_menu_item(CMD_SOUND, true);
  EXPECT_TRUE(GetMenuState(bar, CMD_SOUND, MF_BYCOMMAND) & MF_CHECKED);
  EXPECT_FALSE(GetMenuState(bar, CMD_EXIT, MF_BYCOMMAND) & MF_CHECKED) << "only the item named";
  dialog.check_menu_item(CMD_SOUND, false);
  EXPECT_FALSE(GetMenuState(bar, CMD_SOUND, MF_BYCOMMAND) & MF_CHECKED);

  events.log.clear();
  dialog.set_text(PANE, "line\n");
  dialog.add_context_items(PANE, context_items);
  HMENU context = dialog.context_menu(PANE);
  const int count = GetMenuItemCount(context);
  ASSERT_EQ(count, 4) << "copy, select all, a separator, ours";
  EXPECT_TRUE(GetMenuState(context, 2, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(GetMenuItemID(context, 3), UINT(CMD_SAVE));
  // The number is read before the menu is destroyed, since nothing can be asked of the handle
  // afterwards. The menu returned by context_menu is the caller's to destroy.
  const UINT select_all = GetMenuItemID(context, 1);
  DestroyMenu(context);
  dialog.choose_context_command(PANE, int(select_all));
  DWORD start = 0, end = 0;
  SendMessageW(hwnd(PANE), EM_GETSEL, WPARAM(&start), LPARAM(&end));
  // Both sides count CR LF as two characters, so the pane's single line gives 6.
  EXPECT_EQ(end - start, DWORD(GetWindowTextLengthW(hwnd(PANE))));
  EXPECT_TRUE(events.log.empty()) << "the pane's own items are not commands";
  dialog.choose_context_command(PANE, CMD_SAVE);
  EXPECT_EQ(events.log, Log{"command " + str(CMD_SAVE)});
}

TEST_F(Win32DialogTest, WhileTheDialogIsHiddenNoBoxOpensAndTheAnswerIsTheDefault) {
  // A box nobody can see would block its caller for good; these return at once.
  EXPECT_FALSE(dialog.can_ask());
  EXPECT_FALSE(dialog.ask_yes_no("烧录?"));
  dialog.message_box("hello");
  EXPECT_EQ(dialog.open_file("(*.hex)"), "");
  EXPECT_EQ(dialog.save_file("save", "a.txt", "(*.txt)"), "");
  // There is nothing to check but the return: a modal dialog opened here would wait for an answer
  // that never comes.
  dialog.run_modal(page_dialog);
  dialog.set_visible(true);
  EXPECT_TRUE(dialog.can_ask());
}

// The boxes label their buttons in the program's language, whatever the system's: the box is
// read and answered from a timer of its own modal loop.
HWND box_open = nullptr;
// A timer procedure receives no pointer of the caller's, so the owner window and the labels read
// are kept at namespace scope and cleared before each box.
std::vector<std::wstring> box_labels;
// Fires every 20 ms while the box's own modal loop runs. Until the box is visible it returns with
// the timer still alive and tries again; once the box is found the timer is stopped first, so each
// box is read and answered once.
void CALLBACK read_and_answer_box(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM found) {
        // The box is recognised as the visible window of this thread that the dialog owns.
        // Returning FALSE ends the enumeration at the first match.
        if (GetWindow(w, GW_OWNER) != box_open || !IsWindowVisible(w)) return TRUE;
        *reinterpret_cast<HWND*>(found) = w;
        return FALSE;
      },
      LPARAM(&box));
  if (!box) return;
  KillTimer(nullptr, timer);
  // A button the box does not have adds an empty string, so the list always has three places in
  // the order OK, Yes, No.
  for (int id : {IDOK, IDYES, IDNO}) {
    wchar_t text[64] = L"";
    if (GetDlgItem(box, id)) GetDlgItemTextW(box, id, text, 64);
    box_labels.push_back(text);
  }
  // The answer is posted, so the box handles it after this procedure has returned. A box with a No
  // button is a question and gets No, which is why ask_yes_no is expected to give false.
  PostMessageW(box, WM_COMMAND, GetDlgItem(box, IDNO) ? IDNO : IDOK, 0);
}

TEST_F(Win32DialogTest, MessageBoxesLabelTheirButtonsInTheProgramsLanguage) {
  dialog.set_visible(true);
  box_open = dialog.hwnd();
  struct Case {
    i18n::Language language;
    std::vector<std::wstring> question, message;  // OK, Yes, No
  } cases[] = {
      {i18n::Language::Chinese, {L"", L"是(&Y)", L"否(&N)"}, {L"确定", L"", L""}},
      {i18n::Language::English, {L"", L"&Yes", L"&No"}, {L"OK", L"", L""}},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.language);
    box_labels.clear();
    // The timer has to be set before the call, because the call does not return until the box is
    // answered.
    SetTimer(nullptr, 0, 20, read_and_answer_box);
    EXPECT_FALSE(dialog.ask_yes_no("烧录?"));
    EXPECT_EQ(box_labels, c.question);
    box_labels.clear();
    SetTimer(nullptr, 0, 20, read_and_answer_box);
    dialog.message_box("hello");
    EXPECT_EQ(box_labels, c.message);
  }
  // The language set here outlasts the test and the last case leaves English, so Chinese is set
  // again for the tests that follow.
  i18n::set_language(i18n::Language::Chinese);
}

}  // namespace

namespace {
int font_height(HWND window) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)), sizeof font, &font);
  return std::abs(font.lfHeight);
}

// Gives 0 for a missing icon or one that cannot be read. GetIconInfo hands over copies of both
// bitmaps, which must be deleted here; a black-and-white icon has no colour bitmap, so the mask is
// measured instead.
int icon_width(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

int button_icon_width(HWND button) { return icon_width(reinterpret_cast<HICON>(SendMessageW(button, BM_GETIMAGE, IMAGE_ICON, 0))); }
}  // namespace

TEST_F(Win32DialogTest, AMonitorsNewDpiResizesFontsWindowAndIcons) {
  dialog.add_tab(TABS, "一");
  Events page_events;
  auto owned = dialog.create_page(page_dialog, TABS, page_events);
  auto& page = static_cast<platform::Win32Dialog&>(*owned);
  page.set_icon(PAGE_RESULT, 147);
  dialog.set_window_icon(127);
  // The new DPI is twice the one the dialog has, whatever the machine's is, so expected sizes are
  // simply doubled: 96 becomes 192.
  const unsigned from = dialog.dpi(), to = from * 2;
  const int dialog_font = font_height(hwnd(PATH)), emphasis = font_height(page.control(PAGE_TEXT));
  const int result_icon = button_icon_width(page.control(PAGE_RESULT));

  RECT window{};
  GetWindowRect(dialog.hwnd(), &window);
  // The suggested rectangle is moved by 10 pixels and doubled in size, so a window that ignored it
  // or only rescaled itself in place would miss the expected edges.
  RECT suggested{window.left + 10, window.top + 10, window.left + 10 + 2 * (window.right - window.left),
                 window.top + 10 + 2 * (window.bottom - window.top)};
  // The system sends the new DPI in both words together with the rectangle the window should take.
  // Only the top window receives it, so the page must learn of it through the dialog.
  SendMessageW(dialog.hwnd(), WM_DPICHANGED, MAKEWPARAM(to, to), LPARAM(&suggested));

  EXPECT_EQ(dialog.dpi(), to);
  EXPECT_EQ(page.dpi(), to);
  // Font heights are rounded to whole pixels at each DPI, hence the tolerance of one.
  EXPECT_NEAR(font_height(hwnd(PATH)), dialog_font * 2, 1) << "the dialog's font";
  EXPECT_NEAR(font_height(page.control(PAGE_TEXT)), emphasis * 2, 1) << "the result's emphasis, on a page";
  GetWindowRect(dialog.hwnd(), &window);
  EXPECT_EQ(window.left, suggested.left);
  EXPECT_EQ(window.right, suggested.right);
  EXPECT_EQ(window.bottom, suggested.bottom);

  // Icons at the sizes the new DPI gives: the button's as its (grown) control sizes it.
  RECT client{};
  GetClientRect(page.control(PAGE_RESULT), &client);
  // The icon is a square fitting the shorter side of the button less 6 pixels: a client area of 60
  // by 40 takes an icon 34 wide.
  EXPECT_EQ(button_icon_width(page.control(PAGE_RESULT)), std::min(client.right, client.bottom) - 6);
  EXPECT_GT(button_icon_width(page.control(PAGE_RESULT)), result_icon);
  EXPECT_EQ(icon_width(reinterpret_cast<HICON>(SendMessageW(dialog.hwnd(), WM_GETICON, ICON_SMALL, 0))),
            GetSystemMetricsForDpi(SM_CXSMICON, to));
  EXPECT_EQ(icon_width(reinterpret_cast<HICON>(SendMessageW(dialog.hwnd(), WM_GETICON, ICON_BIG, 0))),
            GetSystemMetricsForDpi(SM_CXICON, to));

  // The page still fills its tab control's display area.
  RECT area{}, placed{};
  GetClientRect(hwnd(TABS), &area);
  SendMessageW(hwnd(TABS), TCM_ADJUSTRECT, FALSE, LPARAM(&area));
  GetClientRect(page.hwnd(), &placed);
  EXPECT_EQ(placed.right, area.right - area.left);
}

// Ctrl+letter keys through the accelerator table, as a user presses them with Ctrl held.
TEST_F(Win32DialogTest, CtrlLettersChooseTheirCommands) {
  // The first number picks a function key, 1 for F1, and is 0 where a letter held with Ctrl is
  // meant.
  const platform::Shortcut keys[] = {{1, CMD_ABOUT}, {0, CMD_SAVE, 'S'}, {0, CMD_EXIT, 'Q'}};
  dialog.set_shortcuts(keys);
  dialog.set_visible(true);
  BYTE state[256] = {};
  GetKeyboardState(state);
  press(hwnd(PATH), 'S');  // without Ctrl: a letter for the edit
  // The high bit marks a key as down. Accelerators look at the thread's keyboard state and not at
  // the message, so Ctrl has to be set there before the letters are pressed.
  state[VK_CONTROL] = 0x80;
  SetKeyboardState(state);
  press(hwnd(PATH), 'S');
  press(hwnd(PANE), 'Q');
  press(hwnd(PANE), 'O');  // no shortcut
  state[VK_CONTROL] = 0;
  // Ctrl is released again, since the state belongs to the thread and would otherwise still count
  // as held in later tests.
  SetKeyboardState(state);
  EXPECT_EQ(events.log, (Log{"command " + str(CMD_SAVE), "command " + str(CMD_EXIT)}));
}

// The main dialog grows from its template's size (never below it); the pane takes the room and
// the strip at the bottom moves down with the edge. A dropped file reaches the logic.
TEST_F(Win32DialogTest, TheWindowGrowsFromItsTemplateAndTakesADroppedFile) {
  dialog.set_visible(true);
  auto place = [&](int id) {
    RECT r{};
    GetWindowRect(hwnd(id), &r);
    MapWindowPoints(nullptr, dialog.hwnd(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  RECT first{};
  GetWindowRect(dialog.hwnd(), &first);
  const RECT pane0 = place(PANE), status0 = place(STATUS), go0 = place(GO);
  MINMAXINFO limits{};
  // The smallest size the user can drag to must equal the size the window opened with.
  SendMessageW(dialog.hwnd(), WM_GETMINMAXINFO, 0, LPARAM(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, first.right - first.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, first.bottom - first.top);
  EXPECT_TRUE(style_of(dialog.hwnd()) & WS_THICKFRAME);

  // The window grows by 200 by 100 pixels. The pane's right and bottom edges must follow by
  // exactly those amounts, while the status line only moves down by 100.
  SetWindowPos(dialog.hwnd(), nullptr, 0, 0, first.right - first.left + 200, first.bottom - first.top + 100,
               SWP_NOMOVE | SWP_NOZORDER);
  const RECT pane = place(PANE), status = place(STATUS), go = place(GO);
  EXPECT_EQ(pane.right - pane0.right, 200);
  EXPECT_EQ(pane.bottom - pane0.bottom, 100);
  EXPECT_EQ(pane.left, pane0.left);
  EXPECT_EQ(status.top - status0.top, 100);
  EXPECT_EQ(go.left, go0.left) << "a control without flags stays";
  EXPECT_FALSE(style_of(hwnd(PANE)) & WS_HSCROLL) << "long lines wrap";

  const std::wstring file = L"C:\\工具 箱\\拖.hex";
  // The path follows the header directly and the list ends with two NULs, one for the path and one
  // for the list. The 13 characters here need (13 + 2) * 2 = 30 bytes after the header; GHND
  // zeroes the block, so the NULs are already there.
  const size_t bytes = sizeof(DROPFILES) + (file.size() + 2) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GHND, bytes);
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  // pFiles is the distance from the start of the block to the names, and fWide says that they are
  // UTF-16.
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  std::copy(file.begin(), file.end(), reinterpret_cast<wchar_t*>(drop + 1));
  GlobalUnlock(memory);
  SendMessageW(dialog.hwnd(), WM_DROPFILES, WPARAM(memory), 0);  // the window frees it
  EXPECT_EQ(events.log, Log{"dropped C:\\工具 箱\\拖.hex"});
}

TEST_F(Win32DialogTest, F1ChoosesItsCommandWhereverTheFocusIs) {
  dialog.add_tab(TABS, "一");
  Events page_events;
  auto page = dialog.create_page(page_dialog, TABS, page_events);
  page->set_visible(true);
  const platform::Shortcut keys[] = {{1, CMD_ABOUT}};
  dialog.set_shortcuts(keys);
  dialog.set_visible(true);
  // The key is pressed once in the dialog's own edit and once on a button inside the page. Both
  // must reach the dialog's logic, and the page's log stays empty.
  press(hwnd(PATH), VK_F1);
  press(static_cast<platform::Win32Dialog&>(*page).control(PAGE_BUTTON), VK_F1);
  press(hwnd(PATH), VK_F2);  // no shortcut
  EXPECT_EQ(events.log, (Log{"command " + str(CMD_ABOUT), "command " + str(CMD_ABOUT)}));
  EXPECT_TRUE(page_events.log.empty());
}

// Records the calls in the order they come. A call for a window other than the expected one gets a
// prefix, so a page passing its own handle would show up in the compared log.
struct FakeTaskbar : platform::TaskbarProgress {
  explicit FakeTaskbar(Log* calls) : calls(calls) {}
  void set_state(platform::win32::Hwnd window, platform::TaskProgress state) override {
    // Indexed by the state's numeric value, so the names must stand in the order of the
    // enumeration.
    const char* names[] = {"none", "normal", "error"};
    calls->push_back(std::string(window == expected ? "" : "other window: ") + names[int(state)]);
  }
  void set_value(platform::win32::Hwnd window, int percent) override {
    calls->push_back(std::string(window == expected ? "" : "other window: ") + str(percent));
  }
  // Points to the test's own log, because the dialog takes over the fake and the test can no
  // longer reach it.
  Log* calls;
  HWND expected = nullptr;
};

TEST_F(Win32DialogTest, TaskProgressReachesTheTaskbarButtonOfTheTopWindow) {
  Log calls;
  auto taskbar = std::make_unique<FakeTaskbar>(&calls);
  taskbar->expected = dialog.hwnd();
  dialog.set_taskbar(std::move(taskbar));
  dialog.add_tab(TABS, "一");
  Events page_events;
  auto page = dialog.create_page(page_dialog, TABS, page_events);
  dialog.set_task_progress(platform::TaskProgress::Normal, 40);
  page->set_task_progress(platform::TaskProgress::Normal, 150);
  dialog.set_task_progress(platform::TaskProgress::Error, 0);
  dialog.set_task_progress(platform::TaskProgress::None, 0);
  // A normal state is followed by its value, and 150 is cut to 100. Error and none are sent as a
  // state alone, without a value.
  EXPECT_EQ(calls, (Log{"normal", "40", "normal", "100", "error", "none"}));

  // The system's taskbar, where Wine has one, or nothing: either way the dialog goes on.
  Events other;
  platform::Win32Dialog plain(main_dialog, other);
  plain.set_task_progress(platform::TaskProgress::Normal, 50);
  plain.set_task_progress(platform::TaskProgress::None, 0);
}

TEST_F(Win32DialogTest, ASecondStartHandsItsFileToTheWindowOfItsPort) {
  // The port comes from the process id and lies between 40000 and 59999, so it fits in 16 bits: id
  // 12345 gives 52345. Test runs going on at the same time get different ports unless their ids
  // differ by a multiple of 20000.
  const uint16_t port = uint16_t(40000 + GetCurrentProcessId() % 20000);
  EXPECT_FALSE(platform::win32::hand_over(port, "C:\\a.hex")) << "no window takes it yet";
  platform::win32::accept_hand_overs(dialog.hwnd(), port);
  EXPECT_TRUE(platform::win32::hand_over(port, "C:\\工具 箱\\程序.hex"));
  EXPECT_TRUE(platform::win32::hand_over(port, "")) << "no file: the window only comes to the front";
  EXPECT_FALSE(platform::win32::hand_over(uint16_t(port + 1), "C:\\a.hex")) << "another port's program";
  // Three calls were made before and one after the window began to listen, yet only the one with a
  // path is logged: the empty one succeeds without an event.
  EXPECT_EQ(events.log, Log{"handed C:\\工具 箱\\程序.hex"});

  // Data that is no hand-off of a path is refused, and nothing reaches the logic.
  platform::win32::MessageOnlyWindow sender({});
  const std::string too_long(platform::win32::HAND_OVER_MAX_BYTES + 1, 'a');
  // In turn: a path with a NUL inside (the explicit length 10 keeps the bytes after it), bytes
  // that are not UTF-8, one byte more than the limit, and a good path under another tag.
  const struct {
    ULONG_PTR tag;
    std::string bytes;
  } refused[] = {{0x56555646, std::string("C:\\a\0b.hex", 10)}, {0x56555646, "C:\\\xff\xfe.hex"}, {0x56555646, too_long},
                 {1, "C:\\a.hex"}};
  for (const auto& c : refused) {
    COPYDATASTRUCT data{c.tag, DWORD(c.bytes.size()), const_cast<char*>(c.bytes.data())};
    EXPECT_EQ(SendMessageW(dialog.hwnd(), WM_COPYDATA, WPARAM(sender.hwnd()), LPARAM(&data)), FALSE) << c.bytes.size();
  }
  // The tag and the 8-byte path are acceptable here, so the missing sender is the only reason left
  // to refuse.
  COPYDATASTRUCT unsigned_data{0x56555646, 8, const_cast<char*>("C:\\a.hex")};
  EXPECT_EQ(SendMessageW(dialog.hwnd(), WM_COPYDATA, 0, LPARAM(&unsigned_data)), FALSE) << "no sender window";
  EXPECT_EQ(events.log.size(), 1u);
}

namespace {
// What the system's open dialog lists, read from its list view once it shows a folder; then the
// dialog is cancelled (a hook is the one way in that the dialog offers).
struct Listing {
  std::vector<std::wstring> names;
  // Counts the timer ticks on which the list was still empty.
  int ticks = 0;
};

// Returning TRUE goes on to the next child window, and FALSE stops at the first list view, whose
// handle is left in the caller's variable.
BOOL CALLBACK find_list_view(HWND window, LPARAM found) {
  if (_wcsicmp(class_of(window).c_str(), WC_LISTVIEWW) != 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

// Runs in three stages: the start message stores the listing's address with the window, the
// dialog's notice that it is ready starts a 100 ms timer, and each tick looks for a filled list.
// The hook belongs to a child window, so the dialog itself is its parent.
UINT_PTR CALLBACK listing_hook(HWND child, UINT msg, WPARAM, LPARAM lparam) {
  if (msg == WM_INITDIALOG) {
    SetWindowLongPtrW(child, GWLP_USERDATA, reinterpret_cast<const OPENFILENAMEW*>(lparam)->lCustData);
    return 0;
  }
  auto* listing = reinterpret_cast<Listing*>(GetWindowLongPtrW(child, GWLP_USERDATA));
  if (msg == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lparam)->code == CDN_INITDONE) SetTimer(child, 1, 100, nullptr);
  // The listing is null for messages that arrive before the start message has stored it.
  if (msg != WM_TIMER || !listing) return 0;
  HWND dialog = GetParent(child);
  HWND list = nullptr;
  EnumChildWindows(dialog, find_list_view, LPARAM(&list));
  const int count = list ? int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
  // An empty list is looked at 50 times, about 5 seconds. After that the dialog is cancelled with
  // no names, so the test fails on its comparison and does not hang.
  if (count == 0 && ++listing->ticks < 50) return 0;  // not filled yet
  KillTimer(child, 1);
  for (int i = 0; i < count; ++i) {
    wchar_t name[MAX_PATH] = {};
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = name;
    item.cchTextMax = MAX_PATH;
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), LPARAM(&item));
    listing->names.push_back(name);
  }
  // Posted, so the dialog closes only after this hook has returned.
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  return 0;
}

// The names listed by the first letters that tell the test's files apart (the shell may hide
// a known extension).
std::string listed_in(const std::wstring& folder, const std::wstring& filters, DWORD choice) {
  Listing listing;
  wchar_t path[MAX_PATH] = {};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = filters.c_str();
  // Filter choices count from 1, so 1 is the first pair of name and pattern.
  ofn.nFilterIndex = choice;
  ofn.lpstrFile = path;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrInitialDir = folder.c_str();
  // The hook is called only with OFN_ENABLEHOOK, and OFN_EXPLORER selects the dialog form that
  // sends the ready notice the hook waits for.
  ofn.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
  ofn.lpfnHook = listing_hook;
  ofn.lCustData = LPARAM(&listing);
  EXPECT_FALSE(GetOpenFileNameW(&ofn)) << "cancelled";
  std::vector<std::string> seen;
  // Five characters give the same result with or without the extension: blink.hex and blink both
  // become blink. Files used with this helper must differ within those five.
  for (const std::wstring& name : listing.names) seen.push_back(platform::win32::utf8(name.substr(0, 5)));
  // Sorting makes the result independent of the order the shell lists in. Capitals sort before
  // small letters, so MOTOR comes before blink.
  std::sort(seen.begin(), seen.end());
  std::string text;
  for (const std::string& name : seen) text += (text.empty() ? "" : " ") + name;
  return text;
}
}  // namespace

TEST(Win32FileDialog, TheEmulationFileChoicesListHexFilesAndEveryFile) {
  const std::wstring filters = platform::file_dialog_filter(res::EMULATION_FILE_FILTER);
  using namespace std::literals;
  // The s suffix keeps the full length of the literal; a plain pointer would end the comparison at
  // the first NUL.
  EXPECT_EQ(filters, L"HEX文件 (*.hex *.HEX)\0*.hex;*.HEX\0BIN文件 (*.bin *.BIN)\0*.bin;*.BIN\0所有文件 (*)\0*\0\0"s)
      << "the system's form: names and patterns, NUL-ended";
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps the folders of different runs apart, and creating the folder fails if one
  // of that name already exists.
  const std::wstring folder = std::wstring(temp) + L"vuv-open-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  for (const wchar_t* name : {L"blink.hex", L"MOTOR.HEX", L"bootx.bin", L"notes.txt"}) {
    // The files stay empty, as the dialog chooses by name only. Small and capital extensions are
    // both present to check that the first choice finds each.
    HANDLE file = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  }
  EXPECT_EQ(listed_in(folder, filters, 1), "MOTOR blink");
  EXPECT_EQ(listed_in(folder, filters, 2), "bootx");
  EXPECT_EQ(listed_in(folder, filters, 3), "MOTOR blink bootx notes");
  // RemoveDirectoryW removes only an empty folder, so the files go first.
  for (const wchar_t* name : {L"blink.hex", L"MOTOR.HEX", L"bootx.bin", L"notes.txt"}) DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW(folder.c_str());
}

namespace {

TEST_F(Win32DialogTest, ATooltipShowsTheWholeTextOnItsControlAndIsReplacedOrRemoved) {
  dialog.add_tab(TABS, "一");
  Events page_events;
  auto owned = dialog.create_page(page_dialog, TABS, page_events);
  auto& page = static_cast<platform::Win32Dialog&>(*owned);
  const std::string line = "不烧录: 芯片可能已部分写入 — the whole line, longer than its label";
  page.set_tooltip(PAGE_TEXT, line);
  page.set_tooltip(PAGE_RESULT, line);
  EXPECT_EQ(page.tooltip(PAGE_TEXT), line);
  EXPECT_EQ(page.tooltip(PAGE_RESULT), line);
  // Without SS_NOTIFY a static control lets the mouse through to the window behind it, and a tip
  // tied to the label would never appear.
  EXPECT_TRUE(style_of(page.control(PAGE_TEXT)) & SS_NOTIFY) << "a label must take the mouse for its tip";
  EXPECT_EQ(page.tooltip(PAGE_BUTTON), "") << "only the controls given one";

  page.set_tooltip(PAGE_TEXT, "second");
  EXPECT_EQ(page.tooltip(PAGE_TEXT), "second") << "replaced, not added twice";
  // An empty text removes the tip of that control only; the other one's must remain.
  page.set_tooltip(PAGE_RESULT, "");
  EXPECT_EQ(page.tooltip(PAGE_RESULT), "");
  EXPECT_EQ(page.tooltip(PAGE_TEXT), "second");
  page.set_tooltip(9999, "nothing");  // a number the template does not hold
}

}  // namespace
