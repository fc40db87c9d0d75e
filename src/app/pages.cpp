/*
 * Builds the main window's tab pages as child dialogs and routes their clicks. A page's
 * constructor hands its template to Page, which creates the controls; pages with buttons then bind
 * their ids to window messages, and a click sends the message found under its id. The result
 * display keeps its look and the function that makes its reason, so that a language switch can
 * draw it again.
 */
#include "app/pages.h"

#include "app/result_line.h"
#include "app/window_messages.h"

#include "i18n/i18n.h"

// The dialog points into the translated copy, so translated_ must stay declared before controls_:
// built first, destroyed after it.
Page::Page(platform::Dialog& owner, const platform::DialogTemplate& page)
    : source_(page), translated_(page), controls_(owner.create_page(translated_.get(), res::IDC_TAB, *this)) {}

void Page::retranslate() { ::retranslate(*controls_, source_); }

void Page::on_command(int id) {
  auto it = bindings_.find(id);
  if (it != bindings_.end()) it->second.first->send(it->second.second, 0, 0);
}

// Binding an id again replaces its message; window is kept as a pointer and must outlive the page.
void Page::bind_button(int id, platform::MessageWindow& window, unsigned msg) { bindings_[id] = {&window, msg}; }

CMyISP::CMyISP(platform::Dialog& owner, platform::MessageWindow& window) : Page(owner, res::isp_page()) {
  bind_button(res::IDC_CONNECT, window, app::MSG_CONNECT);
  bind_button(res::IDC_BURN, window, app::MSG_START_DOWNLOAD);
  show_result(res::NO_RESULT_LOOK);
}

namespace {
// The reason's label holds four lines of the dialog font.
constexpr int REASON_LINES = 4;

int template_width(const platform::DialogTemplate& page, int id) {
  for (const platform::ControlTemplate& c : page.controls)
    if (c.id == id) return c.width;
  return 0;
}
}  // namespace

void CMyISP::show_result(const res::ResultLook& look, Reason reason) {
  // Only the address is kept, for the next retranslate, so look must outlive the page.
  result_ = &look;
  reason_ = std::move(reason);
  // The parameter hides the method of that name and has been moved from, hence this->.
  const std::string text = this->reason();
  controls().set_icon(res::IDC_RESULT, look.icon);
  controls().set_text(res::IDC_RESULT_TEXT, i18n::tr(look.text));
  controls().set_text_colour(res::IDC_RESULT_TEXT, look.colour);
  // A label 200 units wide gives 200 / 4 - 1 = 49 average characters a line.
  const int budget = width_budget(template_width(res::isp_page(), res::IDC_RESULT_REASON));
  controls().set_text(res::IDC_RESULT_REASON, wrap_line(text, budget, REASON_LINES));
  controls().set_text_colour(res::IDC_RESULT_REASON, look.colour);
  for (int id : {res::IDC_RESULT, res::IDC_RESULT_TEXT, res::IDC_RESULT_REASON}) controls().set_tooltip(id, text);
}

// The reason is made again: it is redrawn in the language chosen now.
void CMyISP::retranslate() {
  Page::retranslate();
  // Drawn after the template texts, which could otherwise overwrite the result. reason_ goes in as
  // a copy, so show_result can move it back into the member.
  show_result(*result_, reason_);
}

CMyFuse::CMyFuse(platform::Dialog& owner) : Page(owner, res::fuse_page()) {}

void CMyFuse::show_no_values() {
  for (const platform::ControlTemplate& c : res::fuse_page().controls)
    if (c.kind == platform::ControlKind::Label && c.id != 0) controls().set_text(c.id, c.text);
}

int CMyFuse::control_of(image::ConfigItem item) {
  using image::ConfigItem;
  // Without a default, compilers can warn of an item not listed; a value outside the list gives 0,
  // the id show_no_values skips.
  switch (item) {
    case ConfigItem::io_mode: return res::IDC_IO_MODE;
    case ConfigItem::pwrt: return res::IDC_PWRT;
    case ConfigItem::smten: return res::IDC_SMTEN;
    case ConfigItem::rdpin: return res::IDC_RDPIN;
    case ConfigItem::lvten: return res::IDC_LVTEN;
    case ConfigItem::wdten: return res::IDC_WDTEN;
    case ConfigItem::crystalen: return res::IDC_CRYSTALEN;
    case ConfigItem::otp_mode: return res::IDC_OTP_MODE;
    case ConfigItem::lvt: return res::IDC_LVT;
    case ConfigItem::fintosc: return res::IDC_FINTOSC;
    case ConfigItem::resete: return res::IDC_RESETE;
    case ConfigItem::otp_kmod: return res::IDC_KMOD;
    case ConfigItem::wdtps: return res::IDC_WDTPS;
    case ConfigItem::crypten: return res::IDC_CRYPTEN;
    case ConfigItem::suten: return res::IDC_SUTEN;
    case ConfigItem::sut: return res::IDC_SUT;
  }
  return 0;
}

CMyBoot::CMyBoot(platform::Dialog& owner, platform::MessageWindow& window) : Page(owner, res::boot_page()) {
  bind_button(res::IDC_ENABLE_FIRMWARE, window, app::MSG_ENTER_BOOTLOADER);
  bind_button(res::IDC_START_FIRMWARE, window, app::MSG_START_FIRMWARE);
}

CMyProduction::CMyProduction(platform::Dialog& owner, platform::MessageWindow& window) : Page(owner, res::production_page()) {
  bind_button(res::IDC_CONFIRM_JOB, window, app::MSG_CONFIRM_JOB);
  bind_button(res::IDC_LEAVE_OPERATOR, window, app::MSG_LEAVE_OPERATOR);
}
