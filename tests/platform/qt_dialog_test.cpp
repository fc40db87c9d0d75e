/*
 * Drives real Qt widgets that QtDialog builds from dialog templates. The tests work in both
 * directions: they change state through QtDialog and inspect the widget behind the id, or they act
 * on the widget as a user would and compare the log that the Events object keeps of the calls it
 * received. A page inside a tab control is a QtDialog too, with an Events object of its own. The
 * last two tests leave QtDialog aside and open Qt's own file dialog, whose list fills in the
 * background and so has to be waited for.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QListView>
#include <QTreeView>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "desktop/qt/dialog.h"
#include "desktop/qt/qt_dialog.h"
#include "res/templates.h"
#include "templates_fixture.h"

namespace {
using namespace fixture;
using Log = std::vector<std::string>;

// GoogleTest builds this anew for each TEST_F, so logs and widget states do not carry over. The
// order of the members matters: events must exist before dialog is given it, and must outlive it,
// because members are destroyed in reverse order. The window stays hidden until a test calls
// set_visible.
struct QtDialogTest : ::testing::Test {
  Events events;
  QtDialog dialog{main_dialog, events};
};

TEST_F(QtDialogTest, EachKindBecomesItsWidgetAndStateRoundTrips) {
  // qobject_cast gives null for a widget of another class, so each line checks both that the id
  // exists and that its control became the right type.
  EXPECT_TRUE(qobject_cast<QGroupBox*>(dialog.widget(GROUP)));
  EXPECT_TRUE(qobject_cast<QLineEdit*>(dialog.widget(PATH)));
  EXPECT_TRUE(qobject_cast<QPushButton*>(dialog.widget(GO)));
  EXPECT_TRUE(qobject_cast<TabControl*>(dialog.widget(TABS)));
  EXPECT_TRUE(qobject_cast<QPlainTextEdit*>(dialog.widget(PANE)));
  EXPECT_TRUE(qobject_cast<QProgressBar*>(dialog.widget(BAR)));
  EXPECT_TRUE(qobject_cast<QLabel*>(dialog.widget(STATUS)));
  EXPECT_EQ(dialog.widget(999), nullptr);

  // These three states come from the template, before any call has changed them.
  EXPECT_FALSE(dialog.enabled(OFF_BUTTON));
  EXPECT_FALSE(dialog.shown(HIDDEN_BUTTON));
  EXPECT_EQ(dialog.icon(HIDDEN_BUTTON), 127);
  // Chinese text checks that the conversion between std::string and QString keeps UTF-8 intact.
  // The id at the end makes each text different, so text that lands in the wrong widget is
  // noticed.
  for (int id : {GROUP, PATH, GO, STATUS, PANE}) {
    dialog.set_text(id, "仿真器 " + std::to_string(id));
    EXPECT_EQ(dialog.text(id), "仿真器 " + std::to_string(id)) << id;
  }
  dialog.enable(OFF_BUTTON, true);
  dialog.show(HIDDEN_BUTTON, true);
  EXPECT_TRUE(dialog.widget(OFF_BUTTON)->isEnabled());
  // isHidden is the widget's own flag. isVisible would be false here whatever show did, because
  // the window around it has not been shown.
  EXPECT_FALSE(dialog.widget(HIDDEN_BUTTON)->isHidden());
  EXPECT_TRUE(dialog.shown(HIDDEN_BUTTON)) << "shown even while the dialog is not";
  dialog.set_progress(BAR, 55);
  EXPECT_EQ(qobject_cast<QProgressBar*>(dialog.widget(BAR))->value(), 55);
  // An unknown id is harmless: it reads as empty text and as disabled.
  EXPECT_EQ(dialog.text(999), "");
  EXPECT_FALSE(dialog.enabled(999));
}

// The engineer's password is typed into an edit that never shows it, and the logic reads it.
TEST(QtSecretEdit, ThePasswordIsNeverShownAndStillRead) {
  Events events;
  QtDialog page{res::production_page(), events};
  auto* password = qobject_cast<QLineEdit*>(page.widget(res::IDC_PASSWORD));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  page.set_text(res::IDC_PASSWORD, "geheim");
  // QLineEdit masks what it displays, while its text() keeps the real characters, so the password
  // can still be read back.
  EXPECT_EQ(page.text(res::IDC_PASSWORD), "geheim");
}

TEST_F(QtDialogTest, ClicksAndLeftEditsReachTheLogic) {
  dialog.set_visible(true);
  qobject_cast<QAbstractButton*>(dialog.widget(GO))->click();
  qobject_cast<QAbstractButton*>(dialog.widget(OFF_BUTTON))->click();  // disabled: nothing
  // Emitting the signal by hand stands for leaving the edit, so the test does not depend on how
  // the platform moves the focus.
  emit qobject_cast<QLineEdit*>(dialog.widget(PATH))->editingFinished();
  EXPECT_EQ(events.log, (Log{"command " + std::to_string(GO), "edit " + std::to_string(PATH)}));
}

TEST_F(QtDialogTest, TheLogicDecidesWhetherCloseBoxAndEscEndTheDialog) {
  QDialog* window = dialog.window();
  dialog.set_visible(true);
  // close() returns false when the close event was refused. The close box and Esc are logged under
  // different names, so the logic can tell them apart.
  EXPECT_FALSE(window->close());
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible()) << "refused: the window stays open";
  EXPECT_EQ(events.log, (Log{"close box", "close escape"}));

  events.allow_close = true;
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
  // If exec started its loop after the dialog had ended, nothing would end it again and the test
  // would hang.
  EXPECT_EQ(dialog.exec(), 0) << "ended before the modal loop: returns at once";

  // Tearing the dialog down tells the logic nothing, however the edit loses its focus.
  events.log.clear();
  {
    Events other;
    auto doomed = std::make_unique<QtDialog>(main_dialog, other);
    doomed->set_visible(true);
    // An edit that has the focus can emit editingFinished as it loses it, and destroying the
    // dialog takes the focus away. The reset is explicit so that the log can be read while the
    // Events object still exists.
    doomed->widget(PATH)->setFocus();
    doomed.reset();
    EXPECT_TRUE(other.log.empty());
  }
}

TEST_F(QtDialogTest, AppendingALineNeverRewritesThePane) {
  auto* pane = qobject_cast<QPlainTextEdit*>(dialog.widget(PANE));
  dialog.set_text(PANE, "12:00:00 one\n");
  std::vector<std::pair<int, int>> changes;  // (position, characters removed)
  // contentsChange gives the position, the characters removed and the characters added. A pane
  // that was set again as a whole would report removed characters.
  QObject::connect(pane->document(), &QTextDocument::contentsChange, [&](int position, int removed, int) {
    changes.emplace_back(position, removed);
  });
  dialog.append_text(PANE, "12:00:01 two\n");
  ASSERT_FALSE(changes.empty());
  for (auto [position, removed] : changes) {
    EXPECT_EQ(removed, 0);
    // The first line has 13 characters with its line break (8 for the time, a space, 3 for the
    // word, 1 for the break), so the new text must go in at its end.
    EXPECT_EQ(position, 13);
  }
  EXPECT_EQ(dialog.text(PANE), "12:00:00 one\n12:00:01 two\n");
}

TEST_F(QtDialogTest, TheUsersTabShowsItsPageBeforeTheLogicHears) {
  dialog.add_tab(TABS, "one");
  dialog.add_tab(TABS, "two");
  Events page_events;
  // Pages belong to tabs in the order of creation: the first to tab 0, the second to tab 1. Both
  // report to page_events, apart from the main dialog's log.
  auto first = dialog.create_page(page_dialog, TABS, page_events);
  auto second = dialog.create_page(page_dialog, TABS, page_events);
  dialog.set_visible(true);
  first->set_visible(true);
  EXPECT_FALSE(platform::inspect(*second).visible());
  const QRect tab_rect = dialog.widget(TABS)->rect();
  // The page fills the tab control except for a border of 1 pixel at the left, right and bottom
  // and 25 pixels at the top. A control of 200 by 100 would hold a page of 198 by 74.
  EXPECT_EQ(static_cast<QtDialog&>(*first).root()->geometry(), tab_rect.adjusted(1, 25, -1, -1));

  bool switched_at_event = false;
  // The visibility is recorded inside the callback because a check after the switch would pass in
  // either order.
  events.on_tab = [&] { switched_at_event = platform::inspect(*second).visible() && !platform::inspect(*first).visible(); };
  dialog.widget(TABS)->findChild<QTabBar*>()->setCurrentIndex(1);
  EXPECT_TRUE(switched_at_event);
  EXPECT_EQ(events.log, Log{"tab " + std::to_string(TABS) + " 1"});
  EXPECT_EQ(dialog.current_tab(TABS), 1);

  // A click on a page's button is logged in page_events, while the main log checked above belongs
  // to the tab control's dialog.
  qobject_cast<QAbstractButton*>(static_cast<QtDialog&>(*second).widget(PAGE_BUTTON))->click();
  EXPECT_EQ(page_events.log, Log{"command " + std::to_string(PAGE_BUTTON)});

  // The result look: a flat button without focus, its icon nearly its size; the text centred,
  // bold and larger.
  auto& page = static_cast<QtDialog&>(*first);
  auto* result = qobject_cast<QPushButton*>(page.widget(PAGE_RESULT));
  EXPECT_TRUE(result->isFlat());
  EXPECT_EQ(result->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(result->iconSize(), result->size() - QSize(6, 6));
  auto* text = qobject_cast<QLabel*>(page.widget(PAGE_TEXT));
  EXPECT_EQ(text->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(text->font().bold());
  EXPECT_EQ(text->font().pointSize(), dialog_font().pointSize() + 3);
  page.set_icon(PAGE_RESULT, 147);
  page.set_text_colour(PAGE_TEXT, 0x108020);
  EXPECT_EQ(page.icon(PAGE_RESULT), 147);
  // A QIcon cannot be asked for the number it was made from, so the number is also kept as a
  // property of the button.
  EXPECT_EQ(result->property("vuv_icon").toInt(), 147);
  // The colour is read as 0xRRGGBB, so 0x108020 becomes #108020 with no bytes swapped.
  EXPECT_EQ(text->styleSheet(), "color: #108020");
}

TEST_F(QtDialogTest, MenuCommandsPopupsAndCheckMarks) {
  dialog.set_menu(menu);
  QMenuBar* bar = dialog.menu_bar();
  ASSERT_NE(bar, nullptr);
  QList<QAction*> entries = bar->actions();
  ASSERT_EQ(entries.size(), 2);
  QMenu* popup = entries[0]->menu();
  ASSERT_NE(popup, nullptr);
  // Emitted by hand, since no menu is really opened. The logic is told the popup's index, 0,
  // before any of its items is chosen.
  emit popup->aboutToShow();
  popup->actions()[0]->trigger();
  entries[1]->trigger();
  EXPECT_EQ(events.log, (Log{"popup 0", "command " + std::to_string(CMD_SOUND), "command " + std::to_string(CMD_ABOUT)}));

  dialog.check_menu_item(CMD_SOUND, true);
  // An item becomes checkable when it is first checked, so items without a mark stay plain.
  EXPECT_TRUE(popup->actions()[0]->isCheckable());
  EXPECT_TRUE(popup->actions()[0]->isChecked());
  EXPECT_FALSE(popup->actions()[1]->isCheckable()) << "only the item named";
  dialog.check_menu_item(CMD_SOUND, false);
  EXPECT_FALSE(popup->actions()[0]->isChecked());

  dialog.add_context_items(PANE, context_items);
  // The caller owns the returned menu, and the unique_ptr deletes it.
  std::unique_ptr<QMenu> context(dialog.context_menu(PANE, QPoint(1, 1)));
  QList<QAction*> actions = context->actions();
  // Must stop the test on failure, because the lines below index from the end of the list.
  ASSERT_GE(actions.size(), 3) << "the pane's own items, a separator, ours";
  EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
  events.log.clear();
  actions.back()->trigger();
  EXPECT_EQ(events.log, Log{"command " + std::to_string(CMD_SAVE)});
}

// A command may set a new menu from inside the old item's signal (a recent file chosen): the old
// items go later, the new bar is in place at once.
TEST_F(QtDialogTest, AMenuCommandMaySetANewMenu) {
  struct Rebuilding : Events {
    QtDialog* dialog = nullptr;
    void on_command(int id) override {
      // The command is logged first, then the menu is replaced while the old action's trigger is
      // still running. Deleting that action at once would destroy an object whose signal has not
      // returned.
      Events::on_command(id);
      dialog->set_menu(menu);
    }
  } rebuilding;
  QtDialog own(main_dialog, rebuilding);
  // Set after construction because each object needs the other: own takes rebuilding in its
  // constructor.
  rebuilding.dialog = &own;
  own.set_menu(menu);
  // QPointer becomes null when its object is deleted, so it can be tested later without touching
  // freed memory.
  QPointer<QAction> about = own.menu_bar()->actions()[1];
  about->trigger();
  EXPECT_EQ(rebuilding.log, Log{"command " + std::to_string(CMD_ABOUT)});
  EXPECT_EQ(own.menu_bar()->actions().size(), 2);
  EXPECT_FALSE(own.menu_bar()->actions().contains(about.data()));
  // No event loop runs in this test, so the postponed deletion has to be delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(about.isNull()) << "deleted once back in the loop";
}

// Ctrl+letter keys wherever the focus is; a file dropped on the window, wherever it lands.
TEST_F(QtDialogTest, CtrlLettersAndADroppedFileReachTheLogic) {
  const Shortcut keys[] = {{1, CMD_ABOUT}, {0, CMD_SAVE, 'S'}, {0, CMD_EXIT, 'Q'}};
  dialog.set_shortcuts(keys);
  dialog.set_visible(true);
  QDialog* window = dialog.window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window)) << "a window's keys reach it while it is active";
  dialog.widget(PATH)->setFocus();
  QTest::keyClick(dialog.widget(PATH), Qt::Key_S, Qt::ControlModifier);
  // The key goes to the pane although the path edit has the focus, so a shortcut is tried from two
  // different widgets.
  QTest::keyClick(dialog.widget(PANE), Qt::Key_Q, Qt::ControlModifier);
  QTest::keyClick(dialog.widget(PATH), Qt::Key_O, Qt::ControlModifier);  // no shortcut
  EXPECT_EQ(events.log, (Log{"command " + std::to_string(CMD_SAVE), "command " + std::to_string(CMD_EXIT)}));

  events.log.clear();
  QMimeData data;
  // The space and the Chinese characters are percent-encoded in a URL, and the logic must receive
  // the plain path again.
  data.setUrls({QUrl::fromLocalFile("/tmp/工具 箱/拖.hex")});
  const QPoint at = dialog.widget(PATH)->geometry().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &drop);
  EXPECT_EQ(events.log, Log{"dropped /tmp/工具 箱/拖.hex"});
  // The events above were sent straight to the window, so they do not show who would take a real
  // drop. A QLineEdit accepts drops by default and would take the file as text.
  EXPECT_FALSE(dialog.widget(PATH)->acceptDrops()) << "the path edit leaves a file to the window";
}

TEST_F(QtDialogTest, WithoutADisplayNoBoxOpensAndTheAnswerIsNo) {
  dialog.set_visible(true);
  // The calls below would otherwise open modal boxes that nobody can answer, and the test would
  // hang.
  EXPECT_FALSE(dialog.can_ask()) << "offscreen";
  EXPECT_FALSE(dialog.ask_yes_no("burn?"));
  dialog.message_box("returns at once");
  EXPECT_EQ(dialog.open_file("(*.hex)"), "");
}

// The "..." dialog as Qt draws it (its own widgets, as where the desktop offers none): the names
// the list shows for each choice of the emulation file's filter.
TEST(QtFileDialog, TheEmulationFileChoicesListHexFilesAndEveryFile) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The upper-case name checks that the filter ignores case, and notes.txt must appear under the
  // last choice but not under the first two.
  const QStringList files = {"blink.hex", "MOTOR.HEX", "boot.bin", "notes.txt"};
  for (const QString& name : files) {
    QFile file(folder.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  std::unique_ptr<QFileDialog> dialog = make_open_dialog(nullptr, res::EMULATION_FILE_FILTER);
  // A native dialog has no Qt child widgets, so the search for listView below would find nothing.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setDirectory(folder.path());
  dialog->show();
  auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
  ASSERT_NE(list, nullptr);
  // Reads the list anew at each call, including its root. The sort is case-sensitive, which puts
  // MOTOR.HEX before blink.hex in the expected lists.
  auto listed = [&] {
    QStringList names;
    const QModelIndex root = list->rootIndex();
    for (int row = 0; row < list->model()->rowCount(root); ++row)
      names << list->model()->index(row, 0, root).data().toString();
    names.sort();
    return names;
  };
  const QStringList choices = dialog->nameFilters();
  ASSERT_EQ(choices.size(), 3) << dialog->nameFilters().join(" | ").toStdString();
  const QStringList expected[] = {{"MOTOR.HEX", "blink.hex"}, {"boot.bin"}, {"MOTOR.HEX", "blink.hex", "boot.bin", "notes.txt"}};
  for (int i = 0; i < 3; ++i) {
    dialog->selectNameFilter(choices[i]);
    // The file system model reads the folder in another thread, so the list is polled for up to
    // five seconds rather than compared at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed() == expected[i]; }, 5000))
        << choices[i].toStdString() << ": " << listed().join(" ").toStdString();
  }
}

// The "..." dialog Qt draws in the window's language: Qt's own texts from the system's Qt
// translations, a folder's kind and the dates as the chosen language writes them.
TEST(QtFileDialog, ShowsItsTextsAndDatesInTheChosenLanguage) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("programs")));
  platform::QtDialogFactory factory;
  struct Case {
    const char* language;
    QLocale locale;
    const char* folder_kind;
  } cases[] = {
      {"zh", QLocale(QLocale::Chinese, QLocale::China), "文件夹"},
      {"en", QLocale(QLocale::English, QLocale::UnitedStates), "Folder"},
  };
  // Each pass makes a new dialog after the language is set. make_open_dialog is not given the
  // factory, so the language reaches it through state they share. The English pass also shows that
  // the Chinese texts do not linger.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    factory.set_language(c.language);
    std::unique_ptr<QFileDialog> dialog = make_open_dialog(nullptr, res::EMULATION_FILE_FILTER);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Detail mode shows the tree view, whose columns are name, size, kind and date, numbered from
    // 0. The checks below read columns 2 and 3.
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setDirectory(folder.path());
    dialog->show();
    auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(tree, nullptr);
    const QModelIndex root = tree->rootIndex();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree->model()->rowCount(root) == 1; }, 5000));
    EXPECT_EQ(tree->model()->index(0, 2, root).data().toString().toStdString(), c.folder_kind);
    // The time is read from the disk, so the expected text does not depend on when the test runs.
    const QDateTime modified = QFileInfo(folder.filePath(QStringLiteral("programs"))).lastModified();
    EXPECT_EQ(tree->model()->index(0, 3, root).data().toString(), c.locale.toString(modified, QLocale::ShortFormat));
    if (std::string_view(c.language) == "zh") {
      EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("fileTypeLabel"))->text().toStdString(), "文件类型：");
    }
  }
}

}  // namespace
