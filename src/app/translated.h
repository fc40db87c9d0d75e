#pragma once
// The resources in the chosen language: copies of a dialog template or a menu whose texts are
// looked up in the catalogue (i18n::tr), places and numbers unchanged. The copies own what the
// platform's dialogs point into: keep one while the dialog or menu built from it lives.

#include <span>
#include <vector>

#include "platform/dialog_template.h"
#include "platform/dialog_window.h"

class TranslatedDialog {
public:
  explicit TranslatedDialog(const platform::DialogTemplate& source);
  TranslatedDialog(const TranslatedDialog&) = delete;
  TranslatedDialog& operator=(const TranslatedDialog&) = delete;
  const platform::DialogTemplate& get() const { return dialog_; }

private:
  std::vector<platform::ControlTemplate> controls_;
  platform::DialogTemplate dialog_;
};

class TranslatedMenu {
public:
  explicit TranslatedMenu(std::span<const platform::MenuEntry> source);
  TranslatedMenu(const TranslatedMenu&) = delete;
  TranslatedMenu& operator=(const TranslatedMenu&) = delete;
  std::span<const platform::MenuEntry> get() const { return entries_; }

private:
  std::vector<std::vector<platform::MenuItem>> items_;
  std::vector<platform::MenuEntry> entries_;
};

// Sets every control of `dialog` whose template text is a text of the catalogue to that text in
// the chosen language (what the program writes into a control later is its own business).
void retranslate(platform::Dialog& dialog, const platform::DialogTemplate& source);
