// The English catalogue covers every text of the program with the same printf conversions, and
// tr() follows the language chosen.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/i18n.h"

namespace {

namespace fs = std::filesystem;

// The printf conversions of a text, in order, and the %1..%9 place holders of fill_args.
std::vector<std::string> conversions(const std::string& text) {
  // The printf form is tried before the place holder: "%1d" is taken whole as a conversion, while
  // "%1," falls back to the place holder "%1". "%%" counts as well, so a translation must keep its
  // escaped percent signs.
  static const std::regex conversion(R"(%(%|[-+ #0]*\d*(\.\d+)?(hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcspaA]|[1-9]))");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator(); ++it)
    found.push_back(it->str());
  return found;
}

// Whether a string holds a Chinese character or full-width punctuation (UTF-8 lead bytes
// E3..E9 cover U+3000..U+9FFF; EF BC/BD the full-width forms).
bool chinese(const std::string& s) {
  // Stopping one byte early keeps s[i + 1] in range and loses nothing, since the characters looked
  // for take three bytes. Continuation bytes are 80..BF and cannot pass for a lead byte. "烧"
  // starts with E7 and is found at once.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if ((b >= 0xE3 && b <= 0xE9) || (b == 0xEF && (next == 0xBC || next == 0xBD))) return true;
  }
  return false;
}

// The string literals of a C++ source, adjacent ones joined as the compiler joins them, kept as
// written (escapes unresolved, as the catalogue writes them); literals inside VUV_TRACE(...)
// and comments left out.
std::vector<std::string> literals(const std::string& text) {
  std::vector<std::string> found;
  std::string run;
  bool in_run = false, in_trace = false;
  int depth = 0;
  auto end_run = [&] {
    if (in_run && !in_trace) found.push_back(run);
    run.clear();
    in_run = false;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    if (c == '"') {
      // A backslash skips two characters, so an escaped quote does not end the literal.
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      run += text.substr(i + 1, j - i - 1);
      in_run = true;
      i = j + 1;
      continue;
    }
    if (c == '\'') {  // a character literal: its quote is no string
      size_t j = i + 1;
      while (j < text.size() && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    // Must come before in_trace changes in either direction. A literal ahead of VUV_TRACE is then
    // still stored, and one just before the macro's closing parenthesis is still dropped.
    end_run();
    if (text.compare(i, 9, "VUV_TRACE") == 0) {
      in_trace = true;
      depth = 0;
      i += 9;
      continue;
    }
    // Counts nested parentheses, so that only the macro's own one ends the trace: in
    // VUV_TRACE(f(a), "b") the depth goes 1, 2, 1, 0 and "b" is left out.
    if (in_trace && c == '(') ++depth;
    if (in_trace && c == ')' && --depth == 0) in_trace = false;
    ++i;
  }
  end_run();
  return found;
}

std::string read(const fs::path& path) {
  // Binary mode keeps the bytes as stored, without line-end conversion. A file that cannot be
  // opened reads as an empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The catalogue as its file holds it (escapes as written), for comparing with the sources.
std::set<std::string> written_msgids() {
  std::set<std::string> ids;
  std::istringstream in(read(fs::path(VUV_SOURCE_DIR) / "po" / "en.po"));
  // The opening `msgid "` is 7 characters and the closing quote one more: `msgid "ab"` has 10,
  // which leaves 2 for the id. A bare `msgid ""`, the header or the start of a continued string,
  // has exactly 8 and is skipped, so a program text must stand on its msgid line to be found here.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("msgid \"", 0) == 0 && line.size() > 8) ids.insert(line.substr(7, line.size() - 8));
  return ids;
}

TEST(EnglishCatalogue, EveryEntryHasItsEnglishWithTheSameConversions) {
  const std::vector<i18n::Entry>& entries = i18n::english_catalogue();
  // An empty catalogue would pass the loop below without a single check.
  ASSERT_GT(entries.size(), 100u) << "the compiled-in catalogue did not parse";
  for (const i18n::Entry& e : entries) {
    SCOPED_TRACE("po/en.po line " + std::to_string(e.line) + ": " + e.msgid);
    EXPECT_FALSE(e.msgstr.empty());
    EXPECT_FALSE(chinese(e.msgstr)) << e.msgstr;
    // The lists are compared in order, so a translation that swaps "%s" and "%d" fails even though
    // it holds both.
    EXPECT_EQ(conversions(e.msgid), conversions(e.msgstr));
  }
}

TEST(EnglishCatalogue, CoversEveryChineseTextOfTheProgram) {
  const std::set<std::string> ids = written_msgids();
  std::vector<std::string> missing;
  // The tools print the same catalogue's texts as the window.
  std::vector<fs::path> files;
  for (const char* folder : {"src", "tools"})
    for (const auto& file : fs::recursive_directory_iterator(fs::path(VUV_SOURCE_DIR) / folder)) files.push_back(file.path());
  for (const fs::path& path : files) {
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    if (path.parent_path().filename() == "check") continue;  // the Windows backend's own demo
    for (const std::string& s : literals(read(path)))
      if (chinese(s) && !ids.count(s)) missing.push_back(path.filename().string() + ": " + s);
  }
  EXPECT_TRUE(missing.empty()) << "not in po/en.po:\n" << [&] {
    std::string all;
    for (const std::string& m : missing) all += "  " + m + "\n";
    return all;
  }();
}

TEST(Tr, FollowsTheLanguageChosen) {
  const char* chinese_text = "烧录";
  i18n::set_language(i18n::Language::English);
  EXPECT_STREQ(i18n::tr(chinese_text), "Burn");
  EXPECT_STREQ(i18n::tr("no such text"), "no such text");
  EXPECT_TRUE(i18n::translatable(chinese_text));
  i18n::set_language(i18n::Language::Chinese);
  // EXPECT_EQ on two char pointers compares addresses: in Chinese tr() must hand back the very
  // pointer it was given. The English checks above compare contents.
  EXPECT_EQ(i18n::tr(chinese_text), chinese_text);
}

TEST(ParsePo, ReadsCatalogueFormAndNamesTheLineOfAFault) {
  struct Case {
    const char* name;
    const char* text;
    size_t entries;
    const char* error;  // nullptr: parses
  };
  // `entries` is compared only where parsing succeeds, `error` only where it fails. The first case
  // holds two msgids but expects 1 entry, because the header with its empty msgid is not counted.
  const Case cases[] = {
      {"entry, header and comment", "# c\nmsgid \"\"\nmsgstr \"Language: en\\n\"\n\nmsgid \"a\\tb\"\nmsgstr \"x\"\n", 1, nullptr},
      {"continued strings", "msgid \"\"\n\"long \"\n\"id\"\nmsgstr \"\"\n\"long \"\n\"str\"\n", 1, nullptr},
      {"msgstr without msgid", "msgstr \"x\"\n", 0, "line 1: msgstr without its msgid"},
      {"unclosed", "msgid \"a\nmsgstr \"x\"\n", 0, "line 1: msgid without a closed string"},
      {"unknown escape", "msgid \"a\"\nmsgstr \"\\q\"\n", 0, "line 2: msgstr without a closed string"},
      {"stray word", "msgid \"a\"\nmsgstr \"x\"\nbogus\n", 0, "line 3: neither msgid, msgstr, a string nor a comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<i18n::Entry> entries;
    std::string error;
    EXPECT_EQ(i18n::parse_po(c.text, &entries, &error), c.error == nullptr);
    if (c.error) EXPECT_EQ(error, c.error);
    else EXPECT_EQ(entries.size(), c.entries);
  }
  // The table checks only the number of entries; this parse checks that continued strings are
  // joined without a separator.
  std::vector<i18n::Entry> entries;
  std::string error;
  ASSERT_TRUE(i18n::parse_po("msgid \"\"\n\"long \"\n\"id\"\nmsgstr \"\"\n\"long \"\n\"str\"\n", &entries, &error));
  EXPECT_EQ(entries[0].msgid, "long id");
  EXPECT_EQ(entries[0].msgstr, "long str");
}

TEST(Language, CodesAndTheSystemsChoice) {
  i18n::Language language;
  EXPECT_TRUE(i18n::parse_language("en", &language));
  EXPECT_EQ(language, i18n::Language::English);
  EXPECT_TRUE(i18n::parse_language("zh", &language));
  EXPECT_EQ(language, i18n::Language::Chinese);
  EXPECT_FALSE(i18n::parse_language("fr", &language));
  EXPECT_STREQ(i18n::language_code(i18n::Language::English), "en");
  // The region does not matter for zh, and a locale of another language, or plain "C", falls back
  // to English.
  EXPECT_EQ(i18n::language_of_locale("zh_CN.UTF-8"), i18n::Language::Chinese);
  EXPECT_EQ(i18n::language_of_locale("zh_TW"), i18n::Language::Chinese);
  EXPECT_EQ(i18n::language_of_locale("de_DE.UTF-8"), i18n::Language::English);
  EXPECT_EQ(i18n::language_of_locale("C"), i18n::Language::English);
#ifndef _WIN32
  // LC_ALL before LANG, an empty one skipped.
  struct Env {
    const char* lc_all;
    const char* lang;
    i18n::Language expected;
  };
  for (const Env& e : {Env{"", "zh_CN.UTF-8", i18n::Language::Chinese}, Env{"", "de_DE.UTF-8", i18n::Language::English},
                       Env{"zh_TW.UTF-8", "en_US.UTF-8", i18n::Language::Chinese}}) {
    // LC_MESSAGES is removed so that a value from the machine running the test cannot decide the
    // result. In the first two cases the empty LC_ALL leaves the choice to LANG; in the third
    // LC_ALL wins over an English LANG.
    setenv("LC_ALL", e.lc_all, 1);
    unsetenv("LC_MESSAGES");
    setenv("LANG", e.lang, 1);
    EXPECT_EQ(i18n::system_language(), e.expected) << e.lc_all << " " << e.lang;
  }
#endif
}

}  // namespace
