/*
 * Drives the headless dialog as a user would, by clicking, choosing, typing and picking tabs, and
 * checks what it reports to its logic. The reports land in the log of an Events object, so most
 * tests act, compare the whole log and clear it before the next stage. State changed by the
 * program itself is read back through the dialog's getters. The last part runs a dialog through
 * its factory on a small queue loop, where calls posted beforehand play the user while the factory
 * waits.
 */
#include <gtest/gtest.h>

#include <deque>

#include "desktop/headless/headless_dialog.h"
#include "templates_fixture.h"

namespace {
using namespace fixture;
using Log = std::vector<std::string>;

// The dialog is built with events, so events must be declared first: members are constructed in
// this order and destroyed in reverse, which keeps the log alive as long as the dialog.
struct HeadlessDialogTest : ::testing::Test {
  Events events;
  HeadlessDialog dialog{main_dialog, events};
  // A hidden dialog refuses clicks and questions, so without this call the tests would fail for a
  // reason they do not mean to check.
  void SetUp() override { dialog.set_visible(true); }
};

TEST_F(HeadlessDialogTest, OnlyAControlAUserCouldClickReachesTheLogic) {
  struct Case {
    const char* name;
    int id;
    bool dialog_visible;
    bool clicks;
  } cases[] = {
      {"enabled button", GO, true, true},
      {"disabled button", OFF_BUTTON, true, false},
      {"hidden button", HIDDEN_BUTTON, true, false},
      {"button of a hidden dialog", GO, false, false},
      {"a label is no button", STATUS, true, false},
      {"no such control", 999, true, false},
  };
  for (const Case& c : cases) {
    // Cleared per case, so that a refused click must leave an empty log and cannot pass on an
    // earlier case's entry.
    events.log.clear();
    dialog.set_visible(c.dialog_visible);
    EXPECT_EQ(dialog.click(c.id), c.clicks) << c.name;
    EXPECT_EQ(events.log, c.clicks ? Log{"command " + std::to_string(c.id)} : Log{}) << c.name;
  }
  // The two buttons refused above work once their state changes, which shows that the refusal came
  // from that state and not from their ids.
  dialog.set_visible(true);
  dialog.enable(OFF_BUTTON, true);
  dialog.show(HIDDEN_BUTTON, true);
  EXPECT_TRUE(dialog.click(OFF_BUTTON));
  EXPECT_TRUE(dialog.click(HIDDEN_BUTTON));
}

TEST_F(HeadlessDialogTest, TheSelectedTabsPageIsShownBeforeTheLogicHears) {
  dialog.add_tab(TABS, "one");
  dialog.add_tab(TABS, "two");
  // The pages report to their own Events, so a click on a page can be told apart from what the
  // outer dialog reports.
  Events page_events;
  auto first = dialog.create_page(page_dialog, TABS, page_events);
  auto second = dialog.create_page(page_dialog, TABS, page_events);
  EXPECT_FALSE(platform::inspect(*first).visible()) << "a page is hidden until shown";
  first->set_visible(true);

  bool second_shown_at_event = false;
  // The callback runs inside on_tab_selected, so the flag holds the pages' visibility at the
  // moment of the report. Looking after user_selects_tab returned could not tell whether the
  // switch came before or after it.
  events.on_tab = [&] { second_shown_at_event = platform::inspect(*second).visible() && !platform::inspect(*first).visible(); };
  EXPECT_TRUE(dialog.user_selects_tab(TABS, 1));
  EXPECT_TRUE(second_shown_at_event);
  EXPECT_EQ(events.log, Log{"tab " + std::to_string(TABS) + " 1"});
  EXPECT_FALSE(dialog.user_selects_tab(TABS, 1)) << "the selected tab again is no selection";
  EXPECT_FALSE(dialog.user_selects_tab(TABS, 2)) << "no such tab";

  // A button on the hidden page cannot be clicked; on the shown one it can.
  EXPECT_FALSE(dialog.page(TABS, 0)->click(PAGE_BUTTON));
  EXPECT_TRUE(dialog.page(TABS, 1)->click(PAGE_BUTTON));
  EXPECT_EQ(page_events.log, Log{"command " + std::to_string(PAGE_BUTTON)});

  // A tab chosen by the program switches the pages just as a user's choice does, but without a
  // report, so logic that selects a tab does not hear its own action back.
  events.log.clear();
  dialog.select_tab(TABS, 0);
  EXPECT_TRUE(platform::inspect(*first).visible());
  EXPECT_FALSE(platform::inspect(*second).visible());
  EXPECT_TRUE(events.log.empty()) << "select_tab reports nothing";

  // The test owns the page through this pointer. Destroying it must also clear the tab control's
  // entry, or page() would hand out a dangling pointer.
  second.reset();
  EXPECT_EQ(dialog.page(TABS, 1), nullptr) << "a destroyed page leaves its tab control";
}

TEST_F(HeadlessDialogTest, APopupOpensBeforeItsItemIsChosenAndKeepsItsCheckMarks) {
  dialog.set_menu(menu);
  EXPECT_TRUE(dialog.choose(CMD_SOUND));
  EXPECT_TRUE(dialog.choose(CMD_ABOUT));
  EXPECT_FALSE(dialog.choose(CMD_SAVE)) << "not on the menu";
  // CMD_SOUND sits in the first popup, so "popup 0" comes before its command. CMD_ABOUT is an
  // entry of the bar itself and opens no popup. The refused CMD_SAVE adds nothing.
  EXPECT_EQ(events.log, (Log{"popup 0", "command " + std::to_string(CMD_SOUND), "command " + std::to_string(CMD_ABOUT)}));

  // An item becomes checkable with the first check_menu_item call that names it and stays so after
  // being unchecked. Checking CMD_SAVE, which the menu lacks, leaves no trace.
  EXPECT_FALSE(dialog.checkable(CMD_SOUND));
  dialog.check_menu_item(CMD_SOUND, true);
  dialog.check_menu_item(CMD_SAVE, true);
  EXPECT_TRUE(dialog.checked(CMD_SOUND));
  EXPECT_FALSE(dialog.checked(CMD_EXIT));
  EXPECT_FALSE(dialog.checkable(CMD_SAVE)) << "a command the menu does not hold";
  dialog.check_menu_item(CMD_SOUND, false);
  EXPECT_TRUE(dialog.checkable(CMD_SOUND));
  EXPECT_FALSE(dialog.checked(CMD_SOUND));

  dialog.add_context_items(PANE, context_items);
  events.log.clear();
  // A context choice reports the command alone, with no popup entry before it, and items are
  // looked up per control: CMD_EXIT is on the menu bar but not among the pane's items.
  EXPECT_TRUE(dialog.choose_context(PANE, CMD_SAVE));
  EXPECT_FALSE(dialog.choose_context(PANE, CMD_EXIT));
  EXPECT_EQ(events.log, Log{"command " + std::to_string(CMD_SAVE)});
}

TEST_F(HeadlessDialogTest, ControlsHoldTheirStateAsData) {
  EXPECT_EQ(dialog.text(PATH), "path");
  EXPECT_FALSE(dialog.enabled(OFF_BUTTON));
  EXPECT_FALSE(dialog.shown(HIDDEN_BUTTON));
  EXPECT_EQ(dialog.icon(HIDDEN_BUTTON), 127);
  EXPECT_EQ(dialog.text(999), "");

  EXPECT_TRUE(dialog.type_text(PATH, "/tmp/a.hex"));
  EXPECT_EQ(dialog.text(PATH), "/tmp/a.hex");
  EXPECT_FALSE(dialog.type_text(STATUS, "x")) << "only an edit takes typing";
  EXPECT_EQ(events.log, Log{"edit " + std::to_string(PATH)});

  dialog.set_text(PANE, "a\r\n");
  dialog.append_text(PANE, "b\r\n");
  EXPECT_EQ(dialog.text(PANE), "a\r\nb\r\n");
  dialog.set_progress(BAR, 40);
  // A value out of range is ignored and not clamped: after 40, setting 140 leaves 40, not 100.
  dialog.set_progress(BAR, 140);
  EXPECT_EQ(dialog.progress(BAR), 40);
}

TEST_F(HeadlessDialogTest, WithoutSomeoneToAskNoBoxOpensAndTheAnswerIsNo) {
  int asked = 0;
  // The comma expression counts the call and then answers yes, so a "no" below can come only from
  // the dialog itself. The count must stay at 1 through both refused questions.
  dialog.answer_yes_no = [&](std::string_view) { return ++asked, true; };
  EXPECT_TRUE(dialog.ask_yes_no("burn?"));
  dialog.someone_to_ask = false;
  EXPECT_FALSE(dialog.ask_yes_no("burn again?"));
  dialog.someone_to_ask = true;
  dialog.set_visible(false);
  EXPECT_FALSE(dialog.ask_yes_no("burn while hidden?"));
  dialog.message_box("hidden");
  EXPECT_EQ(asked, 1);
  // The refused question and the message box of the hidden dialog are not recorded either: boxes
  // lists what was really opened.
  EXPECT_EQ(dialog.boxes, Log{"burn?"});

  dialog.set_visible(true);
  dialog.answer_yes_no = nullptr;
  EXPECT_FALSE(dialog.ask_yes_no("default?")) << "the default answer is no";
  EXPECT_EQ(dialog.open_file("(*.hex)"), "");
}

// Runs posted calls while waiting, as the user-interface thread does.
class QueueLoop : public EventLoop {
public:
  std::unique_ptr<OwnedMessageWindow> create_message_window(MessageHandler) override { return nullptr; }
  std::unique_ptr<Timer> create_timer(std::function<void()>) override { return nullptr; }
  std::unique_ptr<TcpSockets> create_sockets(SocketEventHandler) override { return nullptr; }
  // The timeout is ignored, since the wait ends as soon as the queue is empty. The result is
  // done() asked once more, so running out of calls before the condition holds gives false.
  bool wait_serving_events(const std::function<bool()>& done, int) override {
    while (!done() && !queue.empty()) {
      // The call is taken off the queue before it runs. If it waited on this loop itself, the
      // inner wait would otherwise find the same call at the front and run it again.
      auto fn = std::move(queue.front());
      queue.pop_front();
      fn();
    }
    return done();
  }
  void post(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
  std::deque<std::function<void()>> queue;
};

TEST(HeadlessDialogFactoryTest, RunEndsOnlyWhenTheLogicLetsTheDialogClose) {
  QueueLoop loop;
  HeadlessDialogFactory factory(loop);
  Events events;
  auto dialog = factory.create_dialog(main_dialog, events);
  HeadlessDialog& shown = *factory.last();
  // All three calls are queued before run() starts and are served in this order while it waits: a
  // refused close, a look at the still open dialog, then a close that is allowed.
  loop.post([&] { EXPECT_FALSE(shown.request_close(DialogEvents::CloseCause::CloseBox)); });
  loop.post([&] { EXPECT_TRUE(shown.visible()) << "refused: still open"; });
  loop.post([&] {
    events.allow_close = true;
    EXPECT_TRUE(shown.request_close(DialogEvents::CloseCause::Escape));
  });
  EXPECT_EQ(factory.run(*dialog), 0);
  EXPECT_FALSE(shown.visible());
  EXPECT_EQ(events.log, (Log{"close box", "close escape"}));

  auto second = factory.create_dialog(main_dialog, events);
  // The result given to end() is kept until run() asks for it. The queue is empty by now, so run()
  // has to notice that the dialog has already ended.
  second->end(7);
  EXPECT_EQ(factory.run(*second), 7) << "ended before the loop ran";
}

TEST_F(HeadlessDialogTest, ATooltipIsKeptPerControlReplacedAndRemoved) {
  dialog.set_tooltip(STATUS, "the whole line");
  // An unknown control number is ignored, so its tooltip reads back as empty, the same answer as
  // for a tooltip removed by setting an empty text.
  dialog.set_tooltip(9999, "a number the template does not hold");
  EXPECT_EQ(dialog.tooltip(STATUS), "the whole line");
  EXPECT_EQ(dialog.tooltip(9999), "");
  dialog.set_tooltip(STATUS, "another");
  EXPECT_EQ(dialog.tooltip(STATUS), "another");
  dialog.set_tooltip(STATUS, "");
  EXPECT_EQ(dialog.tooltip(STATUS), "");
}

}  // namespace
