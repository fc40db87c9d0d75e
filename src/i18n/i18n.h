#pragma once
// The program's two languages. Every text is written in the code in Chinese, as the program has
// always shown it; the English catalogue (po/en.po, compiled in) maps each such text to its
// English. tr() gives a text in the language chosen now. The choice may change at any time
// from any thread; a text already shown stays as it was.

#include <string>
#include <string_view>
#include <vector>

namespace i18n {

enum class Language { Chinese, English };

void set_language(Language language);
Language language();
// "zh" or "en"; nullptr when text names neither.
const char* language_code(Language language);
bool parse_language(std::string_view text, Language* language);
// The user's language as the system states it (on Linux LC_ALL, LC_MESSAGES, LANG, LANGUAGE;
// on Windows the user's display language): Chinese for zh, English otherwise.
Language system_language();
// A locale name such as "zh_CN.UTF-8": Chinese for zh, English otherwise.
Language language_of_locale(std::string_view name);

// chinese in the current language: itself in Chinese, its catalogue entry in English (itself
// when the catalogue has none). The result lives as long as the program (or as chinese does).
const char* tr(const char* chinese);
// Whether the catalogue holds chinese (so that it reads differently in English).
bool translatable(const char* chinese);

// One entry of a gettext catalogue.
struct Entry {
  std::string msgid;
  std::string msgstr;
  int line = 0;  // where the msgid stands
};
// Reads the entries of a .po file (msgid/msgstr with C escapes and continued strings; comments
// and the header entry skipped). False, with the line and the reason in *error, for text that
// is no catalogue.
bool parse_po(std::string_view text, std::vector<Entry>* entries, std::string* error);
// The English catalogue compiled into the program.
const std::vector<Entry>& english_catalogue();

}  // namespace i18n
