/*
 * Runs the application's dialogs on Qt widgets: a template becomes controls held by number, and
 * setters and getters look a control up by that number and act on it by its widget type. Control
 * signals flow the other way, through lambdas connected with context_ as receiver, into the
 * DialogEvents object that holds the program's logic. A dialog is either the top-level window or a
 * page inside a tab control; both run the same build step, but only the window has a menu,
 * shortcuts and a modal loop. Boxes and file dialogs first pass can_ask, so a headless run gets
 * default answers instead of a hang. The factory creates the main dialogs, runs them and switches
 * the language of Qt's own texts.
 */
#include "desktop/qt/qt_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QLabel>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextCursor>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>
#include <stdexcept>

#include "desktop/qt/dialog.h"
#include "desktop/qt/icons.h"
#include "i18n/i18n.h"
#include "res/templates.h"

namespace platform {

namespace {

constexpr const char* ICON_PROPERTY = "vuv_icon";  // tests and screenshots read the icon number here

// The length is passed along because a string_view need not end in a zero byte.
QString qstring(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// Flags that build_dialog leaves to the backend: a flat button shows, a centred or emphasised
// label stands out.
void apply_flags(const ControlTemplate& c, QWidget* widget) {
  if (auto* button = qobject_cast<QPushButton*>(widget); button && (c.flags & CF_FLAT)) {
    button->setFlat(true);
    // A click on a flat button leaves the focus where it was, so an edit being typed in does not
    // report itself finished because of it.
    button->setFocusPolicy(Qt::NoFocus);
    // The icon size comes from the button's present size, so the builder must have placed the
    // button already: one of 24 by 22 pixels gets an 18 by 16 icon.
    button->setIconSize(button->size() - QSize(6, 6));
  }
  if (auto* label = qobject_cast<QLabel*>(widget); label && (c.flags & CF_CENTER)) label->setAlignment(Qt::AlignCenter);
  if (c.flags & CF_EMPHASIS) {
    QFont font = widget->font();
    font.setBold(true);
    // Three points on top of the font the control already has, so 8 points become 11.
    font.setPointSize(font.pointSize() + 3);
    widget->setFont(font);
  }
  // Controls without an icon get no property; QtDialog::icon then reads an invalid value, which
  // converts to 0.
  if (c.icon) widget->setProperty(ICON_PROPERTY, c.icon);
}

// The main dialog's client area: tells its owner each new size.
class SizedClient : public QWidget {
public:
  SizedClient(QWidget* parent, std::function<void(QSize)> resized) : QWidget(parent), resized_(std::move(resized)) {}

protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    resized_(size());
  }

private:
  std::function<void(QSize)> resized_;
};

// Shared by the dialogs and by run_modal. Controls numbered 0 cannot be looked up, so their flags
// are not applied here. For any other number at() throws if the builder returned no widget, which
// exposes a mismatch at once.
std::map<int, QWidget*> build_controls(QWidget* parent, const DialogTemplate& dialog) {
  std::map<int, QWidget*> controls = build_dialog(parent, dialog, load_icon);
  for (const ControlTemplate& c : dialog.controls)
    if (c.id) apply_flags(c, controls.at(c.id));
  return controls;
}

}  // namespace

namespace {
// The first local file a drag carries; empty when it carries none.
QString dragged_file(const QMimeData* data) {
  // Web links also arrive as URLs, so having URLs is not enough: the loop skips those that are not
  // local files. With several files dragged, the first one counts and the others are ignored.
  if (!data || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) return url.toLocalFile();
  return {};
}
}  // namespace

// The top-level window: the close box and Esc ask the logic before the dialog ends; a file
// dropped anywhere on it is the logic's.
class QtDialog::Window : public QDialog {
public:
  explicit Window(QtDialog& owner) : owner_(owner) { setAcceptDrops(true); }

protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    // Qt delivers a drop only to a widget that accepted the drag on entry, so a drag without a
    // local file is turned away here and shows as refused.
    if (!dragged_file(event->mimeData()).isEmpty()) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    const QString file = dragged_file(event->mimeData());
    if (file.isEmpty()) return;
    event->acceptProposedAction();
    owner_.events_.on_file_dropped(file.toStdString());
  }
  void keyPressEvent(QKeyEvent* event) override {
    // QDialog's own handling of Esc would go to reject(), and the logic would be told of a close
    // box. Taking the key here keeps the two causes apart; Esc with a modifier still goes to
    // QDialog.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
      event->accept();
      owner_.close_requested(DialogEvents::CloseCause::Escape);
      return;
    }
    QDialog::keyPressEvent(event);
  }
  // QDialog's close event and every other way of rejecting end here.
  void reject() override { owner_.close_requested(DialogEvents::CloseCause::CloseBox); }

private:
  QtDialog& owner_;
};

QtDialog::QtDialog(const DialogTemplate& dialog, DialogEvents& events)
    : events_(events), context_(std::make_unique<QObject>()) {
  auto* window = new Window(*this);
  root_ = window;
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The callback may run before anchors_ is filled; follow_size then has nothing to move.
  client_ = new SizedClient(window, [this](QSize size) { follow_size(size); });
  build(dialog);
  // build has just given the client the template's size. It must be read before the layout takes
  // the client over, because follow_size measures growth against it.
  template_size_ = client_->size();
  client_->setMinimumSize(template_size_);
  // Records the controls that move or grow while they still stand at their template places. Only
  // the top-level constructor does this, so the controls of a page stay where its template put
  // them.
  for (const ControlTemplate& c : dialog.controls)
    if (c.id && (c.flags & (CF_GROW_RIGHT | CF_GROW_DOWN | CF_MOVE_RIGHT | CF_MOVE_DOWN)))
      anchors_.push_back({controls_.at(c.id), controls_.at(c.id)->geometry(), c.flags});
  layout->addWidget(client_);
  window->setWindowTitle(QString::fromUtf8(dialog.caption ? dialog.caption : ""));
  window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  // The template's size is the first size and the smallest.
  window->resize(window->minimumSizeHint());
}

// Works from the recorded places, not from the present geometry, so rounding or repeated resizing
// cannot add up to a drift. With a template of 400 by 300 and a client of 460 by 320, dx is 60 and
// dy is 20; below the template's size both stay 0.
void QtDialog::follow_size(QSize size) {
  const int dx = std::max(0, size.width() - template_size_.width());
  const int dy = std::max(0, size.height() - template_size_.height());
  for (const Anchor& a : anchors_) {
    const Place p = grown_place({a.place.x(), a.place.y(), a.place.width(), a.place.height()}, a.flags, dx, dy);
    a.widget->setGeometry(p.x, p.y, p.width, p.height);
  }
}

// Builds a page as a child of the tab control. root_ must be set and the page joined to its parent
// before place_pages runs, since that walks the joined pages and uses their root_. The page stays
// hidden, even if its tab is the current one, until switch_pages shows it.
QtDialog::QtDialog(QtDialog* parent, TabControl* tab_control, int tab, const DialogTemplate& page, DialogEvents& events)
    : events_(events), context_(std::make_unique<QObject>()) {
  client_ = new QWidget(tab_control);
  root_ = client_;
  build(page);
  client_->hide();
  tab_pages_.join(*parent, tab);
  parent->place_pages(tab);
}

QtDialog::~QtDialog() {
  // No signal of a control being torn down (an edit losing the focus) reaches the logic, which
  // may be half gone itself.
  context_.reset();
  tab_pages_.detach();
  // A tab control that was destroyed earlier took its page widgets along; root_ is then null and
  // the delete does nothing.
  delete root_.data();
}

void QtDialog::build(const DialogTemplate& dialog) {
  controls_ = build_controls(client_, dialog);
  for (auto& [id, widget] : controls_) connect_control(id, widget);
}

// Connects a control to the logic by its widget type; labels, progress bars and other types get no
// connection. Each connection names context_ as receiver, so destroying that one object cuts them
// all.
void QtDialog::connect_control(int id, QWidget* widget) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    QObject::connect(button, &QAbstractButton::clicked, context_.get(), [this, id] { events_.on_command(id); });
  } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setAcceptDrops(false);  // a file dropped on the path is the window's, not text to insert
    // Comes when the user presses Enter or the edit loses the focus. Text put in by set_text does
    // not trigger it.
    QObject::connect(edit, &QLineEdit::editingFinished, context_.get(), [this, id] { events_.on_edit_done(id); });
  } else if (auto* tabs = qobject_cast<TabControl*>(widget)) {
    QObject::connect(tabs, &TabControl::selection_changed, context_.get(), [this, id](int index) {
      if (adding_tab_) return;  // the first tab added becomes the current one: nobody chose it
      // The pages change before the logic hears of it, so a handler already finds the new page in
      // place and visible.
      switch_pages(id);
      events_.on_tab_selected(id, index);
    });
  } else if (auto* pane = qobject_cast<QPlainTextEdit*>(widget)) {
    pane->setAcceptDrops(false);
    pane->setContextMenuPolicy(Qt::CustomContextMenu);
    // Each right click builds a new menu, and the unique_ptr frees it once exec returns. For a
    // scrolling widget Qt gives the position relative to the viewport, hence the mapping through
    // it.
    QObject::connect(pane, &QWidget::customContextMenuRequested, context_.get(), [this, id, pane](const QPoint& at) {
      std::unique_ptr<QMenu> menu(context_menu(id, at));
      menu->exec(pane->viewport()->mapToGlobal(at));
    });
  }
}

// Gives nullptr for an unknown number. Callers rely on this: qobject_cast of nullptr is nullptr
// too, so setters do nothing and getters return an empty or zero value.
QWidget* QtDialog::widget(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

QDialog* QtDialog::window() const { return tab_pages_.parent() || !root_ ? nullptr : qobject_cast<QDialog*>(root_.data()); }

// The text goes wherever the widget type keeps it: a group box's title, a pane's whole content.
// Other types are left alone.
void QtDialog::set_text(int id, std::string_view utf8) {
  QWidget* w = widget(id);
  const QString text = qstring(utf8);
  if (auto* label = qobject_cast<QLabel*>(w)) label->setText(text);
  else if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setText(text);
  else if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(text);
  else if (auto* group = qobject_cast<QGroupBox*>(w)) group->setTitle(text);
  else if (auto* pane = qobject_cast<QPlainTextEdit*>(w)) pane->setPlainText(text);
}

std::string QtDialog::text(int id) const {
  QWidget* w = widget(id);
  QString text;
  if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
  else if (auto* edit = qobject_cast<QLineEdit*>(w)) text = edit->text();
  else if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
  else if (auto* group = qobject_cast<QGroupBox*>(w)) text = group->title();
  else if (auto* pane = qobject_cast<QPlainTextEdit*>(w)) text = pane->toPlainText();
  return text.toStdString();
}

void QtDialog::enable(int id, bool enabled) {
  if (QWidget* w = widget(id)) w->setEnabled(enabled);
}

bool QtDialog::enabled(int id) const {
  QWidget* w = widget(id);
  // isEnabled also takes the parents into account, so a control in a disabled parent counts as
  // disabled.
  return w && w->isEnabled();
}

void QtDialog::show(int id, bool shown) {
  if (QWidget* w = widget(id)) w->setVisible(shown);
}

bool QtDialog::shown(int id) const {
  QWidget* w = widget(id);
  // isHidden tells whether the control itself was hidden. isVisible would also be false for every
  // control on a page that is not showing or in a window not yet open.
  return w && !w->isHidden();
}

void QtDialog::set_progress(int id, int percent) {
  // QProgressBar ignores a value outside its range and keeps the old one.
  if (auto* bar = qobject_cast<QProgressBar*>(widget(id))) bar->setValue(percent);
}

int QtDialog::progress(int id) const {
  auto* bar = qobject_cast<QProgressBar*>(widget(id));
  return bar ? bar->value() : 0;
}

void QtDialog::set_icon(int id, int icon) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget(id))) {
    button->setIcon(load_icon(icon));
    // Kept in step with the picture, since a QIcon cannot tell which number it was loaded from.
    button->setProperty(ICON_PROPERTY, icon);
  }
}

int QtDialog::icon(int id) const {
  QWidget* w = widget(id);
  return w ? w->property(ICON_PROPERTY).toInt() : 0;
}

// Only the low 24 bits count, written as six hex digits with leading zeros: 0x00FF80 gives
// "#00ff80". Without the padding it would be "#ff80", a different colour notation. The style sheet
// replaces any the control had before.
void QtDialog::set_text_colour(int id, uint32_t rgb) {
  if (QWidget* w = widget(id))
    w->setStyleSheet(QStringLiteral("color: #%1").arg(rgb & 0xFFFFFFu, 6, 16, QLatin1Char('0')));
}

void QtDialog::append_text(int id, std::string_view utf8) {
  auto* pane = qobject_cast<QPlainTextEdit*>(widget(id));
  if (!pane) return;
  // Inserted at the end: rewriting the whole pane for a line would grow with the pane.
  QTextCursor cursor(pane->document());
  cursor.movePosition(QTextCursor::End);
  // No line break is added: the caller's text must bring its own, and text without one continues
  // the last line.
  cursor.insertText(qstring(utf8));
  QScrollBar* bar = pane->verticalScrollBar();
  // Follows the newest text, even when the user had scrolled up.
  bar->setValue(bar->maximum());
}

// Repeated calls add to the list rather than replace it. The items show from the next menu on, as
// context_menu builds each menu anew.
void QtDialog::add_context_items(int id, std::span<const MenuItem> items) {
  if (!widget(id)) return;
  auto& list = context_items_[id];
  list.insert(list.end(), items.begin(), items.end());
}

// Starts from Qt's standard menu for panes and edits, or an empty one for other controls, and puts
// the added items below it. Choosing an added item sends the same on_command as a button would.
QMenu* QtDialog::context_menu(int id, QPoint at) {
  QWidget* w = widget(id);
  QMenu* menu = nullptr;
  if (auto* pane = qobject_cast<QPlainTextEdit*>(w)) menu = pane->createStandardContextMenu(at);
  else if (auto* edit = qobject_cast<QLineEdit*>(w)) menu = edit->createStandardContextMenu();
  else menu = new QMenu(w);
  auto it = context_items_.find(id);
  if (it == context_items_.end() || it->second.empty()) return menu;
  // An empty menu gets no separator, which would otherwise stand at its top.
  if (!menu->isEmpty()) menu->addSeparator();
  for (const MenuItem& item : it->second) {
    QAction* action = menu->addAction(QString::fromUtf8(item.text));
    action->setData(item.command);
    QObject::connect(action, &QAction::triggered, context_.get(), [this, command = item.command] {
      events_.on_command(command);
    });
  }
  return menu;
}

void QtDialog::add_tab(int id, std::string_view text) {
  auto* tabs = qobject_cast<TabControl*>(widget(id));
  if (!tabs) return;
  // QTabBar makes its first tab current on its own. The flag holds that signal back, so neither
  // the pages nor the logic react; the caller picks the starting page with select_tab.
  adding_tab_ = true;
  tabs->add_tab(qstring(text));
  adding_tab_ = false;
}

void QtDialog::set_tab_text(int id, int index, std::string_view text) {
  if (auto* tabs = qobject_cast<TabControl*>(widget(id))) tabs->set_tab_text(index, qstring(text));
}

void QtDialog::select_tab(int id, int index) {
  auto* tabs = qobject_cast<TabControl*>(widget(id));
  if (!tabs) return;
  tabs->select(index);
  // Called whether or not the selection changed: after add_tab the first tab is already current,
  // yet its page is still hidden and needs this to appear.
  switch_pages(id);
}

int QtDialog::current_tab(int id) const {
  auto* tabs = qobject_cast<TabControl*>(widget(id));
  return tabs ? tabs->current() : 0;
}

// Unlike the setters, this throws when the number is no tab control, as there would be nothing to
// hold the page. The constructor for pages is private, which make_unique could not reach.
std::unique_ptr<Dialog> QtDialog::create_page(const DialogTemplate& page, int tab, DialogEvents& events) {
  auto* tabs = qobject_cast<TabControl*>(widget(tab));
  if (!tabs) throw std::invalid_argument("create_page: control is not a tab control");
  return std::unique_ptr<Dialog>(new QtDialog(this, tabs, tab, page, events));
}

void QtDialog::place_pages(int tab) {
  auto* tabs = qobject_cast<TabControl*>(widget(tab));
  if (!tabs) return;
  const QRect client = tabs->client_rect();
  // Leaves 25 pixels above for the tab headers and one pixel on the other sides: a control of 300
  // by 200 gives a page at (1, 25) of 298 by 174. The coordinates are the tab control's, the
  // parent of the page widgets.
  const QRect page_rect(client.left() + 1, client.top() + 25, client.width() - 2, client.height() - 26);
  for (QtDialog* page : tab_pages_.of(tab)) page->root_->setGeometry(page_rect);
}

// Places the pages first, so that the one shown appears at the tab control's present size instead
// of jumping there.
void QtDialog::switch_pages(int tab) {
  place_pages(tab);
  tab_pages_.show_only(tab, current_tab(tab), [](QtDialog& page, bool shown) { page.root_->setVisible(shown); });
}

void QtDialog::set_visible(bool visible) {
  if (root_) root_->setVisible(visible);
}

bool QtDialog::visible() const { return root_ && root_->isVisible(); }

void QtDialog::set_caption(std::string_view utf8) {
  if (root_) root_->setWindowTitle(qstring(utf8));
}

void QtDialog::set_window_icon(int icon) {
  if (root_) root_->setWindowIcon(load_icon(icon));
}

// May be called again to replace the whole menu; the bar itself is made once and reused. Ticks set
// by check_menu_item belong to the old items, so the caller must set them again afterwards.
void QtDialog::set_menu(std::span<const MenuEntry> menu) {
  QDialog* dialog = window();
  if (!dialog) return;  // pages have no menu
  if (!menu_bar_) {
    menu_bar_ = new QMenuBar(dialog);
    // As the layout's menu bar it sits above the client, so the template's coordinates and
    // template_size_ do not include it.
    qobject_cast<QVBoxLayout*>(dialog->layout())->setMenuBar(menu_bar_);
  }
  // The old items go once control is back in the loop: the command that asked for a new menu
  // (choosing a recent file, an emulator) runs inside the old item's own signal.
  for (QAction* action : menu_bar_->actions()) {
    // Removing the action takes it off the bar at once, although the object lives on until the
    // loop runs. A popup owns its own action, so deleting the popup covers both.
    menu_bar_->removeAction(action);
    if (QMenu* popup = action->menu()) popup->deleteLater();
    else action->deleteLater();
  }
  // Counts every entry, also those that are plain commands, because on_menu_popup reports the
  // place in the whole bar: popup, command, popup gives 0 and 2.
  int position = 0;
  for (const MenuEntry& entry : menu) {
    const QString text = QString::fromUtf8(entry.text);
    if (entry.items.empty()) {
      QAction* action = menu_bar_->addAction(text);
      action->setData(entry.command);
      QObject::connect(action, &QAction::triggered, context_.get(), [this, id = entry.command] { events_.on_command(id); });
    } else {
      QMenu* popup = menu_bar_->addMenu(text);
      for (const MenuItem& item : entry.items) {
        QAction* action = popup->addAction(QString::fromUtf8(item.text));
        action->setData(item.command);
        QObject::connect(action, &QAction::triggered, context_.get(), [this, id = item.command] { events_.on_command(id); });
      }
      QObject::connect(popup, &QMenu::aboutToShow, context_.get(), [this, popup, position] {
        // Everything is enabled again before each opening, so the logic starts from a known state
        // and only has to deal with what applies now.
        for (QAction* action : popup->actions()) action->setEnabled(true);
        events_.on_menu_popup(position);
      });
    }
    ++position;
  }
}

// Shortcuts live as long as the dialog (set once, with the menu).
void QtDialog::set_shortcuts(std::span<const Shortcut> shortcuts) {
  QDialog* dialog = window();
  if (!dialog) return;  // the top-level dialog takes the keys for its pages too
  for (const Shortcut& shortcut : shortcuts) {
    // A non-zero ctrl_letter wins, and it must be a capital: 'S' is 18 past 'A' and gives Ctrl+S.
    // Otherwise function_key counts from 1, so 5 gives F5.
    const QKeySequence sequence =
        shortcut.ctrl_letter ? QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key(Qt::Key_A + shortcut.ctrl_letter - 'A')))
                             : QKeySequence(int(Qt::Key_F1) + shortcut.function_key - 1);
    auto* key = new QShortcut(sequence, dialog);
    // The key works whenever the window is active, whichever control or page has the focus.
    key->setContext(Qt::WindowShortcut);
    QObject::connect(key, &QShortcut::activated, context_.get(), [this, id = shortcut.command] { events_.on_command(id); });
  }
}

bool QtDialog::open_document(std::string_view utf8_path) {
  // fromLocalFile takes the text as a path, so a '#' or '%' in a file name is not read as URL
  // syntax. The result tells whether the request was passed on, not whether the document opened
  // well.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(qstring(utf8_path)));
}

// Looks at the bar's entries and one level below them, and ticks every item that carries the
// command, in case it appears more than once.
void QtDialog::check_menu_item(int command, bool checked) {
  if (!menu_bar_) return;
  std::vector<QAction*> actions;
  for (QAction* action : menu_bar_->actions()) {
    actions.push_back(action);
    if (QMenu* popup = action->menu())
      for (QAction* item : popup->actions()) actions.push_back(item);
  }
  for (QAction* action : actions) {
    // Separators and entries that open a popup carry no command; their empty data would read as 0
    // and match a command numbered 0.
    if (action->isSeparator() || action->menu() || action->data().toInt() != command) continue;
    action->setCheckable(true);
    action->setChecked(checked);
  }
}

// Records the result before closing, so an exec that starts later sees that the dialog has ended.
// A page has no loop to leave and is just hidden.
void QtDialog::end(int result) {
  ended_ = true;
  result_ = result;
  if (QDialog* dialog = window()) dialog->done(result);
  else if (root_) root_->hide();
}

int QtDialog::exec() {
  QDialog* dialog = window();
  // ended_ is never cleared, so a dialog runs once: a further exec returns the same result at
  // once.
  if (ended_ || !dialog) return result_;
  dialog->exec();
  return result_;
}

// The logic may refuse, and the dialog then stays open. If it agrees, the dialog ends with result
// 0.
bool QtDialog::close_requested(DialogEvents::CloseCause cause) {
  if (!events_.on_close_request(cause)) return false;
  end(0);
  return true;
}

QWidget* QtDialog::ask_parent() const {
  return tab_pages_.top().root_;
}

bool QtDialog::can_ask() const {
  const QString platform = QGuiApplication::platformName();
  // On these platforms a window counts as visible although nobody sees it, so the check of the
  // parent below would not be enough.
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
  QWidget* parent = ask_parent();
  return parent && parent->isVisible();
}

// A box nobody can answer would block its caller for good: without someone to ask none opens
// and the answer is the default one.
void QtDialog::message_box(std::string_view text) {
  if (!can_ask()) return;
  QMessageBox box(QMessageBox::NoIcon, QString(), qstring(text), QMessageBox::Ok, ask_parent());
  box.button(QMessageBox::Ok)->setText(qstring(i18n::tr(res::OK_TEXT)));
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

bool QtDialog::ask_yes_no(std::string_view question) {
  if (!can_ask()) return false;
  QMessageBox box(QMessageBox::Warning, QString(), qstring(question), QMessageBox::Yes | QMessageBox::No, ask_parent());
  box.setDefaultButton(QMessageBox::No);
  // Qt labels them in the system's language (or its own English): the program's language here.
  box.button(QMessageBox::Yes)->setText(qstring(i18n::tr(res::YES_TEXT)));
  box.button(QMessageBox::No)->setText(qstring(i18n::tr(res::NO_TEXT)));
  box.setWindowModality(Qt::ApplicationModal);
  // Any outcome but Yes counts as no, which matches the answer given when nobody can be asked.
  // With No as the default button, a hasty Enter does not confirm.
  return box.exec() == QMessageBox::Yes;
}

namespace {
// Qt's own file list writes its dates in the system's locale, whatever the window's language:
// they are written in the language chosen (QLocale's default) here.
class DatesInOurLanguage : public QIdentityProxyModel {
public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    // Column 3 of QFileSystemModel is the modification date. The index belongs to this proxy, so
    // it must be mapped to the source before the file model can use it. Other columns and roles
    // pass through unchanged.
    if (role == Qt::DisplayRole && index.column() == 3)
      if (auto* files = qobject_cast<QFileSystemModel*>(sourceModel()))
        return QLocale().toString(files->lastModified(mapToSource(index)), QLocale::ShortFormat);
    return QIdentityProxyModel::data(index, role);
  }
};
}  // namespace

std::unique_ptr<QFileDialog> make_open_dialog(QWidget* parent, std::string_view filter) {
  auto dialog = std::make_unique<QFileDialog>(parent, QString(), QString(), qstring(filter));
  // The dialog is the proxy's parent and frees it.
  dialog->setProxyModel(new DatesInOurLanguage(dialog.get()));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  return dialog;
}

// Returns an empty string both when the user cancels and when nobody can be asked, so callers need
// one check for the two.
std::string QtDialog::open_file(std::string_view filter) {
  if (!can_ask()) return {};
  const std::unique_ptr<QFileDialog> dialog = make_open_dialog(ask_parent(), filter);
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return {};
  return dialog->selectedFiles().constFirst().toStdString();
}

std::string QtDialog::save_file(std::string_view title, std::string_view default_name, std::string_view filter) {
  if (!can_ask()) return {};
  // The default name goes in as the starting path, which makes Qt preselect it as the file name.
  // Cancelling gives an empty string.
  return QFileDialog::getSaveFileName(ask_parent(), qstring(title), qstring(default_name), qstring(filter)).toStdString();
}

// Runs a template that needs no logic: its controls are not connected to events_, and control 1,
// if it is a push button, closes the box. The widgets go with the local dialog on return.
void QtDialog::run_modal(const DialogTemplate& dialog) {
  if (!can_ask()) return;
  QDialog modal(ask_parent());
  const std::map<int, QWidget*> controls = build_controls(&modal, dialog);
  modal.setWindowTitle(QString::fromUtf8(dialog.caption ? dialog.caption : ""));
  modal.setFixedSize(modal.size());
  auto it = controls.find(1);
  if (auto* ok = it == controls.end() ? nullptr : qobject_cast<QPushButton*>(it->second)) {
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &modal, &QDialog::accept);
  }
  modal.exec();
}

void QtDialog::set_tooltip(int id, std::string_view utf8) {
  if (QWidget* w = widget(id)) w->setToolTip(qstring(utf8));
}

std::unique_ptr<Dialog> QtDialogFactory::create_dialog(const DialogTemplate& dialog, DialogEvents& events) {
  return std::make_unique<QtDialog>(dialog, events);
}

QtDialogFactory::QtDialogFactory() = default;
// Takes the translators out of the application before they are freed and leaves the default locale
// at English.
QtDialogFactory::~QtDialogFactory() { set_language("en"); }

// Throws std::bad_cast for a dialog of another kind.
int QtDialogFactory::run(Dialog& dialog) { return dynamic_cast<QtDialog&>(dialog).exec(); }

namespace {
// The kinds Qt's file dialog names in its type column, which the system's Qt translations lack.
class FileKinds : public QTranslator {
public:
  QString translate(const char* context, const char* text, const char* disambiguation, int n) const override {
    if (std::string_view(context) == "QAbstractFileIconProvider") {
      for (const auto& [english, chinese] : {std::pair{"Folder", "文件夹"}, {"Drive", "驱动器"}, {"File", "文件"}})
        if (std::string_view(text) == english) return QString::fromUtf8(chinese);
    }
    // No file is loaded here, so the base class finds nothing and Qt goes on to the next
    // translator.
    return QTranslator::translate(context, text, disambiguation, n);
  }
  // With no file loaded the base class would call itself empty, and installing an empty translator
  // does not announce a language change to the widgets.
  bool isEmpty() const override { return false; }
};
}  // namespace

// Drops the previous translators first, so it can be called any number of times. Any code other
// than "zh" selects English, for which Qt's built-in texts need no translator.
void QtDialogFactory::set_language(const char* code) {
  if (qt_texts_) {
    QCoreApplication::removeTranslator(qt_texts_.get());
    qt_texts_.reset();
  }
  if (file_kinds_) {
    QCoreApplication::removeTranslator(file_kinds_.get());
    file_kinds_.reset();
  }
  // Dates and numbers in Qt's own widgets (the file dialog's) as the window's language writes them.
  const bool chinese = std::string_view(code) == "zh";
  QLocale::setDefault(chinese ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English, QLocale::UnitedStates));
  if (!chinese) return;
  file_kinds_ = std::make_unique<FileKinds>();
  // Qt asks the translator installed last first, so the system's texts, installed below, take
  // precedence and this one fills the gaps.
  QCoreApplication::installTranslator(file_kinds_.get());
  // Held locally until both loading and installing succeed; otherwise it is freed on return,
  // qt_texts_ stays empty and file_kinds_ still works.
  auto texts = std::make_unique<QTranslator>();
  // Without the system's translations Qt's own texts stay English; the program's are Chinese.
  if (texts->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      QCoreApplication::installTranslator(texts.get()))
    qt_texts_ = std::move(texts);
}

}  // namespace platform
