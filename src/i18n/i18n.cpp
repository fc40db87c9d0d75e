/*
 * Translates Chinese texts by looking them up in a table built once from the embedded catalogue.
 * english_catalogue parses EN_PO, lookup indexes the result by msgid, and tr searches that index
 * only while the language is English. The language is one atomic shared by all threads; the
 * catalogue and the index are function-local statics that stay unchanged once built, so reading
 * them needs no lock.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#ifdef _WIN32
#include <windows.h>
#endif

namespace i18n {

extern const char EN_PO[];  // po/en.po, generated into the build

namespace {

std::atomic<Language> current{Language::Chinese};

// Adds the C escape that follows a backslash; false for one a catalogue does not use.
bool unescape(char c, std::string* out) {
  switch (c) {
    case 'n': *out += '\n'; return true;
    case 'r': *out += '\r'; return true;
    case 't': *out += '\t'; return true;
    case '"': *out += '"'; return true;
    case '\\': *out += '\\'; return true;
    default: return false;
  }
}

// The string of a line `keyword "..."` or `"..."`, unescaped; false when the line holds none.
bool quoted(std::string_view line, std::string* out) {
  // Characters are appended to *out without clearing it, which is how continued lines join: "ab"
  // followed by a line "cd" gives abcd.
  const size_t open = line.find('"');
  if (open == std::string_view::npos) return false;
  for (size_t i = open + 1; i < line.size(); ++i) {
    // After the closing quote only blanks and a CR may follow, so a file with CR LF line ends
    // parses as well.
    if (line[i] == '"') return line.find_first_not_of(" \t\r", i + 1) == std::string_view::npos;
    if (line[i] == '\\') {
      // Stepping over the escaped character here keeps \" from closing the string. A backslash at
      // the end of the line fails.
      if (++i == line.size() || !unescape(line[i], out)) return false;
    } else {
      *out += line[i];
    }
  }
  return false;
}

struct Lookup {
  // The values point into the strings of english_catalogue's static vector; changing that vector
  // after this map is built would leave them dangling.
  std::unordered_map<std::string, const char*> english;  // by msgid
};

const Lookup& lookup() {
  static const Lookup table = [] {
    Lookup t;
    // An entry with an empty msgstr is left out, so tr falls back to the Chinese text. emplace
    // keeps the first of two entries with the same msgid.
    for (const Entry& e : english_catalogue())
      if (!e.msgstr.empty()) t.english.emplace(e.msgid, e.msgstr.c_str());
    return t;
  }();
  return table;
}

}  // namespace

void set_language(Language language) { current.store(language); }
Language language() { return current.load(); }

const char* language_code(Language language) { return language == Language::English ? "en" : "zh"; }

// *language is left untouched when the text is neither code.
bool parse_language(std::string_view text, Language* language) {
  if (text == "zh") *language = Language::Chinese;
  else if (text == "en") *language = Language::English;
  else return false;
  return true;
}

Language language_of_locale(std::string_view name) {
  return name.substr(0, 2) == "zh" ? Language::Chinese : Language::English;
}

Language system_language() {
#ifdef _WIN32
  // Windows keeps the user's display language apart from the C runtime's locale.
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? Language::Chinese : Language::English;
#else
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, and the first one with a value decides alone: LC_ALL=C
    // gives English even when LANG is zh_CN.UTF-8.
    if (value && *value) return language_of_locale(value);
  }
  return Language::English;
#endif
}

const char* tr(const char* chinese) {
  // Chinese returns before lookup(), so the catalogue is not parsed for it.
  if (!chinese || current.load() == Language::Chinese) return chinese;
  const auto& table = lookup().english;
  auto it = table.find(chinese);
  return it == table.end() ? chinese : it->second;
}

bool translatable(const char* chinese) { return chinese && lookup().english.count(chinese) != 0; }

// Entries completed before an error remain in *entries, so a caller that wants all or nothing has
// to clear it, as english_catalogue does.
bool parse_po(std::string_view text, std::vector<Entry>* entries, std::string* error) {
  enum class Field { None, Id, Str } field = Field::None;
  Entry entry;
  int number = 0;
  auto finish = [&] {
    // Drops the header, whose msgid is empty, and a msgid that never got its msgstr.
    if (field == Field::Str && !entry.msgid.empty()) entries->push_back(entry);
    entry = Entry{};
    field = Field::None;
  };
  auto fail = [&](const char* why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line = line.substr(first);
    if (line.starts_with("msgid ")) {
      finish();
      field = Field::Id;
      entry.line = number;
      if (!quoted(line, &entry.msgid)) return fail("msgid without a closed string");
    } else if (line.starts_with("msgstr ")) {
      // A second msgstr for the same msgid fails here too, because the field is then Str.
      if (field != Field::Id) return fail("msgstr without its msgid");
      field = Field::Str;
      if (!quoted(line, &entry.msgstr)) return fail("msgstr without a closed string");
    } else if (line[0] == '"') {
      std::string* target = field == Field::Id ? &entry.msgid : field == Field::Str ? &entry.msgstr : nullptr;
      if (!target) return fail("a string that continues nothing");
      if (!quoted(line, target)) return fail("a string that is not closed");
    } else {
      return fail("neither msgid, msgstr, a string nor a comment");
    }
  }
  // The last entry has no following msgid to store it.
  finish();
  return true;
}

const std::vector<Entry>& english_catalogue() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> parsed;
    std::string error;
    // The catalogue is checked by the tests; a broken one leaves the texts Chinese.
    if (!parse_po(EN_PO, &parsed, &error)) parsed.clear();
    return parsed;
  }();
  return entries;
}

}  // namespace i18n
