// What only the Qt widgets show of the main window: every control of the templates built, the
// tab bar that sends nothing for the tab already selected, and the System menu's check mark.

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>

#include "desktop/qt/dialog.h"
#include "res/templates.h"
#include "window_fixture.h"

namespace {

// Builds the window with Qt widgets and looks at the widgets themselves, which a check through the
// dialog's own text and visibility calls would not reach. Controls are found by id through the
// dialog or page that owns them, as some ids, such as 1030, occur on two pages. The tab test
// counts signals while it moves the tab bar, and the menu test finds its entry by the command id
// stored in the action's data, then triggers it.
TEST_F(WindowTest, EveryTemplateControlExists) {
  start({}, Widgets::Qt);
  for (int id : {res::IDC_FILE_GROUP, res::IDC_FILE_PATH, res::IDC_BROWSE, res::IDC_CKSUM, res::IDC_TAB, res::IDC_LOG,
                 res::IDC_PROGRESS, res::IDC_STATUS})
    EXPECT_NE(widgets(window_->dialog()).widget(id), nullptr) << id;
  for (int id : {1021, 1030, 1031, 1032, 1033, 1035, 1042})
    EXPECT_NE(widgets(window_->isp().controls()).widget(id), nullptr) << id;
  for (int id : {1023, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038, 1039})
    EXPECT_NE(qobject_cast<QLabel*>(widgets(window_->fuse().controls()).widget(id)), nullptr) << id;
  for (int id : {1026, 1027})
    EXPECT_NE(qobject_cast<QAbstractButton*>(widgets(window_->boot().controls()).widget(id)), nullptr) << id;
}

TEST_F(WindowTest, SelectingTheSelectedTabSendsNothing) {
  start({}, Widgets::Qt);
  window_->dialog().set_visible(true);
  auto* tabs = qobject_cast<platform::TabControl*>(widgets(window_->dialog()).widget(res::IDC_TAB));
  auto* bar = tabs->findChild<QTabBar*>();
  ASSERT_NE(bar, nullptr);
  // The counter is captured by reference, so it must outlive the signals sent below.
  int changes = 0;
  QObject::connect(tabs, &platform::TabControl::selection_changed, [&] { ++changes; });
  // The first change to tab 2 must be reported once, which proves that the connection works.
  // Without it, a count that stays the same afterwards would mean nothing.
  bar->setCurrentIndex(2);
  EXPECT_EQ(changes, 1);
  const std::string before = log();
  bar->setCurrentIndex(2);
  EXPECT_EQ(changes, 1);
  // The log is compared too, so a repeated selection that did its work without the signal would be
  // noticed.
  EXPECT_EQ(log(), before);
}

TEST_F(WindowTest, SoundPromptCheckMarkFollowsFlag) {
  start({}, Widgets::Qt);
  QMenu* system = widgets(window_->dialog()).menu_bar()->actions().first()->menu();
  ASSERT_NE(system, nullptr);
  // Stays null when no entry carries the command id, and the ASSERT below then ends the test
  // before it is used.
  QAction* sound = nullptr;
  for (QAction* a : system->actions())
    if (a->data().toInt() == res::ID_SOUND_PROMPT) sound = a;
  ASSERT_NE(sound, nullptr);
  // The check mark is brought up to date when the menu is about to open. The menu is never opened
  // here, so the signal is emitted before each reading.
  emit system->aboutToShow();
  EXPECT_FALSE(sound->isChecked());
  sound->trigger();
  emit system->aboutToShow();
  EXPECT_TRUE(sound->isChecked());
  EXPECT_TRUE(window_->sound_prompt());
  // A second trigger must bring both the mark and the window's flag back, so the command toggles
  // and does not merely switch on.
  sound->trigger();
  emit system->aboutToShow();
  EXPECT_FALSE(sound->isChecked());
  EXPECT_FALSE(window_->sound_prompt());
}

}  // namespace
