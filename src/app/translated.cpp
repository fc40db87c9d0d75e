/*
 * Looks up the texts of a dialog template or menu in the catalogue once, at construction, and
 * relabels an open dialog in place.
 */
#include "app/translated.h"

#include "i18n/i18n.h"
#include "platform/dialog_window.h"

TranslatedDialog::TranslatedDialog(const platform::DialogTemplate& source)
    : controls_(source.controls.begin(), source.controls.end()), dialog_(source) {
  for (platform::ControlTemplate& c : controls_) c.text = i18n::tr(c.text);
  dialog_.caption = i18n::tr(source.caption);
  // Until here dialog_ still refers to the source's controls, whose texts are untranslated.
  dialog_.controls = controls_;
}

TranslatedMenu::TranslatedMenu(std::span<const platform::MenuEntry> source) {
  items_.reserve(source.size());
  for (const platform::MenuEntry& entry : source) {
    std::vector<platform::MenuItem>& items = items_.emplace_back(entry.items.begin(), entry.items.end());
    for (platform::MenuItem& item : items) item.text = i18n::tr(item.text);
  }
  for (size_t i = 0; i < source.size(); ++i)
    entries_.push_back({i18n::tr(source[i].text), source[i].command, items_[i]});
}

void retranslate(platform::Dialog& dialog, const platform::DialogTemplate& source) {
  // Controls numbered 0 are skipped, because set_text picks its control by number.
  for (const platform::ControlTemplate& c : source.controls)
    if (c.id != 0 && i18n::translatable(c.text)) dialog.set_text(c.id, i18n::tr(c.text));
}
