/*
 * Keeps a dialog as plain data and lets calls stand in for the user's hands. The template fills a
 * map from control number to state once; after that the logic's setters write into it and the
 * getters read it, and a number missing from the map is ignored or answered with a neutral value.
 * The user's actions first check that the target can be reached, then change the state, and only
 * then call the DialogEvents handler directly, so the handler sees the new state. Pages of a tab
 * control are dialogs of the same class that reach their parent through tab_pages_. The factory's
 * run keeps serving the event loop until end has been called.
 */
#include "desktop/headless/headless_dialog.h"

#include <algorithm>
#include <stdexcept>

namespace platform {

namespace {
bool is_button(ControlKind kind) { return kind == ControlKind::PushButton || kind == ControlKind::IconButton; }
}  // namespace

HeadlessDialog::HeadlessDialog(const DialogTemplate& dialog, DialogEvents& events)
    : events_(events), caption_(dialog.caption ? dialog.caption : "") {
  for (const ControlTemplate& c : dialog.controls) {
    // Controls numbered 0 are left out, so nothing can address them later. Two controls with the
    // same number share one entry, and the later one in the template wins.
    if (!c.id) continue;
    Control& control = controls_[c.id];
    control.kind = c.kind;
    control.text = c.text ? c.text : "";
    control.enabled = !(c.flags & CF_DISABLED);
    control.shown = !(c.flags & CF_HIDDEN);
    control.icon = c.icon;
  }
}

HeadlessDialog::HeadlessDialog(HeadlessDialog* parent, int tab, const DialogTemplate& page, DialogEvents& events)
    : HeadlessDialog(page, events) {
  tab_pages_.join(*parent, tab);
  // The delegated constructor has already copied the template's caption; a page drops it again.
  caption_.clear();
}

HeadlessDialog::~HeadlessDialog() = default;

HeadlessDialog::Control* HeadlessDialog::find(int id) {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : &it->second;
}

const HeadlessDialog::Control* HeadlessDialog::find(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : &it->second;
}

// Walks from a page up through its parents, so a page on the selected tab of a hidden dialog does
// not count as on screen. Since end clears visible_, an ended dialog fails here too.
bool HeadlessDialog::on_screen() const {
  for (const HeadlessDialog* d = this; d; d = d->tab_pages_.parent())
    if (!d->visible_) return false;
  return true;
}

// The gate for the user's actions on a control. The logic's setters go through find instead, so
// they can still change a control that is disabled, hidden or on a hidden page.
const HeadlessDialog::Control* HeadlessDialog::usable(int id) const {
  const Control* control = find(id);
  return control && control->enabled && control->shown && on_screen() ? control : nullptr;
}

bool HeadlessDialog::exists(int id) const { return find(id) != nullptr; }

void HeadlessDialog::set_text(int id, std::string_view utf8) {
  if (Control* c = find(id)) c->text = utf8;
}

std::string HeadlessDialog::text(int id) const {
  const Control* c = find(id);
  return c ? c->text : std::string();
}

void HeadlessDialog::enable(int id, bool enabled) {
  if (Control* c = find(id)) c->enabled = enabled;
}

bool HeadlessDialog::enabled(int id) const {
  const Control* c = find(id);
  return c && c->enabled;
}

void HeadlessDialog::show(int id, bool shown) {
  if (Control* c = find(id)) c->shown = shown;
}

bool HeadlessDialog::shown(int id) const {
  const Control* c = find(id);
  return c && c->shown;
}

void HeadlessDialog::set_progress(int id, int percent) {
  // As a progress bar does: a value outside 0..100 is not taken.
  if (Control* c = find(id); c && c->kind == ControlKind::Progress && percent >= 0 && percent <= 100)
    c->progress = percent;
}

int HeadlessDialog::progress(int id) const {
  const Control* c = find(id);
  return c ? c->progress : 0;
}

void HeadlessDialog::set_icon(int id, int icon) {
  if (Control* c = find(id); c && is_button(c->kind)) c->icon = icon;
}

int HeadlessDialog::icon(int id) const {
  const Control* c = find(id);
  return c ? c->icon : 0;
}

void HeadlessDialog::set_text_colour(int id, uint32_t rgb) {
  // Keeps the low 24 bits: 0xFF123456 is stored as 0x123456.
  if (Control* c = find(id)) c->colour = rgb & 0xFFFFFFu;
}

uint32_t HeadlessDialog::text_colour(int id) const {
  const Control* c = find(id);
  return c ? c->colour : 0;
}

void HeadlessDialog::append_text(int id, std::string_view utf8) {
  if (Control* c = find(id); c && c->kind == ControlKind::LogEdit) c->text += utf8;
}

void HeadlessDialog::add_context_items(int id, std::span<const MenuItem> items) {
  // Appends without looking for duplicates; choose_context takes the first item with the wanted
  // command.
  if (Control* c = find(id)) c->context_items.insert(c->context_items.end(), items.begin(), items.end());
}

std::vector<MenuItem> HeadlessDialog::context_items(int id) const {
  const Control* c = find(id);
  return c ? c->context_items : std::vector<MenuItem>();
}

void HeadlessDialog::add_tab(int id, std::string_view text) {
  // No page is switched here. The first tab added is already the current one, because current_tab
  // starts at 0.
  if (Control* c = find(id); c && c->kind == ControlKind::TabControl) c->tabs.emplace_back(text);
}

void HeadlessDialog::set_tab_text(int id, int index, std::string_view text) {
  Control* c = find(id);
  if (c && c->kind == ControlKind::TabControl && index >= 0 && index < int(c->tabs.size())) c->tabs[size_t(index)] = text;
}

// The logic's way to change tabs: it raises no on_tab_selected, which user_selects_tab does. Pages
// are switched even when the index is already current, so a call with the current index brings
// their visibility in line.
void HeadlessDialog::select_tab(int id, int index) {
  Control* c = find(id);
  if (!c || c->kind != ControlKind::TabControl || index < 0 || index >= int(c->tabs.size())) return;
  c->current_tab = index;
  switch_pages(id);
}

int HeadlessDialog::current_tab(int id) const {
  const Control* c = find(id);
  return c ? c->current_tab : 0;
}

std::vector<std::string> HeadlessDialog::tabs(int id) const {
  const Control* c = find(id);
  return c ? c->tabs : std::vector<std::string>();
}

std::unique_ptr<Dialog> HeadlessDialog::create_page(const DialogTemplate& page, int tab, DialogEvents& events) {
  const Control* c = find(tab);
  if (!c || c->kind != ControlKind::TabControl) throw std::invalid_argument("create_page: control is not a tab control");
  // The page constructor is private, so std::make_unique cannot reach it. The caller owns the
  // page.
  return std::unique_ptr<Dialog>(new HeadlessDialog(this, tab, page, events));
}

HeadlessDialog* HeadlessDialog::page(int tab, int index) const {
  return tab_pages_.at(tab, index);
}

void HeadlessDialog::switch_pages(int tab) {
  tab_pages_.show_only(tab, current_tab(tab), [](HeadlessDialog& page, bool shown) { page.visible_ = shown; });
}

void HeadlessDialog::set_visible(bool visible) { visible_ = visible; }
bool HeadlessDialog::visible() const { return visible_; }
void HeadlessDialog::set_caption(std::string_view utf8) { caption_ = utf8; }
void HeadlessDialog::set_window_icon(int icon) { window_icon_ = icon; }

void HeadlessDialog::set_menu(std::span<const MenuEntry> menu) {
  if (tab_pages_.parent()) return;  // pages have no menu
  menu_.assign(menu.begin(), menu.end());
  // Check marks belong to the old menu: after this, checkable answers false for a command until
  // check_menu_item names it again.
  checks_.clear();
}

// An entry without items is a command itself; one with items is a popup, whose own command number
// is not compared. Commands absent from the menu are dropped, so checks_ holds only commands of
// the current menu. Unchecking also makes an entry, which is what makes an unchecked item
// checkable.
void HeadlessDialog::check_menu_item(int command, bool checked) {
  for (const MenuEntry& entry : menu_) {
    bool found = entry.items.empty() && entry.command == command;
    for (const MenuItem& item : entry.items) found = found || item.command == command;
    if (found) {
      checks_[command] = checked;
      return;
    }
  }
}

void HeadlessDialog::set_shortcuts(std::span<const Shortcut> shortcuts) {
  if (!tab_pages_.parent()) shortcuts_.assign(shortcuts.begin(), shortcuts.end());
}

// The key not pressed is passed as 0 and both must match: press_ctrl_key('S') finds only a
// shortcut with function_key 0 and ctrl_letter 'S'. Letters are compared as they are, so 's' is a
// different key.
bool HeadlessDialog::press_function_key(int n) { return press_key(n, 0); }
bool HeadlessDialog::press_ctrl_key(char letter) { return press_key(0, letter); }

bool HeadlessDialog::drop_file(const std::string& utf8_path) {
  if (!on_screen()) return false;
  // A file dropped on a page is reported to the events of the outermost dialog, not to the page's
  // own.
  top().events_.on_file_dropped(utf8_path);
  return true;
}

HeadlessDialog& HeadlessDialog::top() { return tab_pages_.top(); }

// Looks only in this dialog's shortcuts. set_shortcuts stores none for a page, so keys have to be
// pressed on the outer dialog. The first match wins.
bool HeadlessDialog::press_key(int function_key, char letter) {
  if (!on_screen()) return false;
  for (const Shortcut& shortcut : shortcuts_)
    if (shortcut.function_key == function_key && shortcut.ctrl_letter == letter) {
      events_.on_command(shortcut.command);
      return true;
    }
  return false;
}

void HeadlessDialog::set_task_progress(TaskProgress state, int percent) {
  task_state_ = state;
  // Unlike set_progress, which ignores a value out of range, this one pulls it in: 130 becomes
  // 100.
  task_percent_ = std::clamp(percent, 0, 100);
}

// The request is recorded before the outcome is known, so a refused one is listed too.
bool HeadlessDialog::open_document(std::string_view utf8_path) {
  opened_documents.emplace_back(utf8_path);
  return documents_open;
}

bool HeadlessDialog::checked(int command) const {
  auto it = checks_.find(command);
  return it != checks_.end() && it->second;
}

bool HeadlessDialog::checkable(int command) const { return checks_.count(command) != 0; }

// Ending only marks and hides the dialog; the object stays with its owner and its state can still
// be read. A second call replaces the result.
void HeadlessDialog::end(int result) {
  ended_ = true;
  result_ = result;
  visible_ = false;
}

bool HeadlessDialog::can_ask() const { return someone_to_ask && on_screen(); }

// A box that cannot open is not recorded. One that opens is recorded before the answer function
// runs, so that function already finds it in boxes.
void HeadlessDialog::message_box(std::string_view text) {
  if (!can_ask()) return;
  boxes.emplace_back(text);
  if (answer_message_box) answer_message_box(text);
}

bool HeadlessDialog::ask_yes_no(std::string_view question) {
  if (!can_ask()) return false;
  boxes.emplace_back(question);
  // Without an answer function the question still counts as shown and the answer is no.
  return answer_yes_no && answer_yes_no(question);
}

// File choices are not added to boxes; without an answer function the result is an empty path.
std::string HeadlessDialog::open_file(std::string_view filter) {
  if (!can_ask() || !answer_open_file) return {};
  return answer_open_file(filter);
}

std::string HeadlessDialog::save_file(std::string_view title, std::string_view default_name, std::string_view filter) {
  if (!can_ask() || !answer_save_file) return {};
  return answer_save_file(title, default_name, filter);
}

// No dialog is created here: the template's number is noted and answer_modal may act in its place.
void HeadlessDialog::run_modal(const DialogTemplate& dialog) {
  if (!can_ask()) return;
  modal_dialogs.push_back(dialog.id);
  if (answer_modal) answer_modal(dialog);
}

bool HeadlessDialog::click(int id) {
  const Control* c = usable(id);
  if (!c || !is_button(c->kind)) return false;
  events_.on_command(id);
  return true;
}

bool HeadlessDialog::choose(int command) {
  if (!on_screen()) return false;
  for (size_t position = 0; position < menu_.size(); ++position) {
    const MenuEntry& entry = menu_[position];
    if (entry.items.empty()) {
      if (entry.command != command) continue;
      events_.on_command(command);
      return true;
    }
    for (const MenuItem& item : entry.items) {
      if (item.command != command) continue;
      // The position is that of the popup in the menu, counted from 0, so an item of the third
      // entry reports 2. The handler may replace the menu, so the next line passes the parameter
      // and no longer reads item.
      events_.on_menu_popup(int(position));
      events_.on_command(command);
      return true;
    }
  }
  return false;
}

bool HeadlessDialog::choose_context(int id, int command) {
  const Control* c = usable(id);
  if (!c) return false;
  for (const MenuItem& item : c->context_items) {
    if (item.command != command) continue;
    events_.on_command(command);
    return true;
  }
  return false;
}

bool HeadlessDialog::user_selects_tab(int tab, int index) {
  const Control* c = usable(tab);
  // As the tab bar does: only another existing tab is a selection.
  if (!c || c->kind != ControlKind::TabControl || index < 0 || index >= int(c->tabs.size()) || index == c->current_tab)
    return false;
  // The tab and its page change first, so the handler already finds the new page showing.
  select_tab(tab, index);
  events_.on_tab_selected(tab, index);
  return true;
}

// Replaces the whole text instead of adding to it. Only a plain Edit takes typing; a LogEdit is
// refused.
bool HeadlessDialog::type_text(int id, std::string_view utf8) {
  const Control* c = usable(id);
  if (!c || c->kind != ControlKind::Edit) return false;
  set_text(id, utf8);
  events_.on_edit_done(id);
  return true;
}

bool HeadlessDialog::request_close(DialogEvents::CloseCause cause) {
  // An ended dialog does not ask the logic again. When the logic refuses, nothing changes and the
  // dialog stays open.
  if (ended_ || !events_.on_close_request(cause)) return false;
  end(0);
  return true;
}

void HeadlessDialog::set_tooltip(int id, std::string_view utf8) {
  if (!find(id)) return;
  // An empty text removes the entry, so tooltips_ holds only controls that have one.
  if (utf8.empty()) tooltips_.erase(id);
  else tooltips_[id] = std::string(utf8);
}

std::string HeadlessDialog::tooltip(int id) const {
  auto it = tooltips_.find(id);
  return it == tooltips_.end() ? std::string() : it->second;
}

std::unique_ptr<Dialog> HeadlessDialogFactory::create_dialog(const DialogTemplate& dialog, DialogEvents& events) {
  auto created = std::make_unique<HeadlessDialog>(dialog, events);
  // Only a borrowed pointer: the caller owns the dialog, and last_ is not reset when it is
  // destroyed.
  last_ = created.get();
  return created;
}

// Takes only dialogs of this backend; the reference cast throws std::bad_cast for another kind. A
// dialog that ended before being run returns its result without being shown.
int HeadlessDialogFactory::run(Dialog& dialog) {
  auto& headless = dynamic_cast<HeadlessDialog&>(dialog);
  if (headless.ended()) return headless.result();
  headless.set_visible(true);
  // The 1000 ms are not a limit on the dialog: when they pass without an end, the wait starts
  // over.
  while (!loop_.wait_serving_events([&] { return headless.ended(); }, 1000)) {
  }
  return headless.result();
}

}  // namespace platform
