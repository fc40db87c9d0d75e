// The system's words for a failed call, as the tools, the window and the debugger adapter show
// them: UTF-8, no line end, in the program's language when the system has it.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "i18n/i18n.h"
#include "platform/system_error.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <locale.h>
#endif

namespace {

// Whole UTF-8 sequences only, with no replacement character in them.
bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    if (text.compare(i, n, "\xEF\xBF\xBD") == 0) return false;
    i += n;
  }
  return true;
}

bool has_cjk(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0xE4 && c <= 0xE9) return true;  // the lead bytes of U+4E00..U+9FFF
  return false;
}

struct Case {
  const char* what;
  int error;
  const char* english[2];  // the words in English (Windows' and Wine's may differ)
  bool in_english(const std::string& text) const {
    for (const char* words : english)
      if (words && text.find(words) != std::string::npos) return true;
    return false;
  }
};

#ifdef _WIN32
const Case cases[] = {
    {"connection refused", WSAECONNREFUSED, {"refused"}},
    {"file not found", ERROR_FILE_NOT_FOUND, {"cannot find the file", "File not found"}},
    {"access denied", ERROR_ACCESS_DENIED, {"Access is denied", "Access denied"}},
};
// Whether the system has its words in Chinese (Wine and Windows both do).
bool chinese_words() { return true; }
#else
const Case cases[] = {
    {"connection refused", ECONNREFUSED, {"Connection refused"}},
    {"file not found", ENOENT, {"No such file or directory"}},
    {"access denied", EACCES, {"Permission denied"}},
};
bool chinese_words() {
  const locale_t l = newlocale(LC_ALL_MASK, "zh_CN.UTF-8", locale_t(nullptr));
  if (l) freelocale(l);
  return l != locale_t(nullptr);
}
#endif

class SystemErrorText : public ::testing::Test {
protected:
  void TearDown() override { i18n::set_language(i18n::Language::Chinese); }
};

TEST_F(SystemErrorText, InEnglishTheSystemsEnglishWordsWithNoLineEnd) {
  i18n::set_language(i18n::Language::English);
  for (const Case& c : cases) {
    const std::string text = platform::system_error_text(c.error);
    SCOPED_TRACE(std::string(c.what) + ": " + text);
    EXPECT_TRUE(c.in_english(text));
    EXPECT_TRUE(valid_utf8(text));
    EXPECT_FALSE(has_cjk(text));
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.back() != '\n' && text.back() != '\r' && text.back() != ' ');
  }
}

TEST_F(SystemErrorText, InChineseTheSystemsChineseWordsAsUtf8) {
  if (!chinese_words()) GTEST_SKIP() << "the system has no zh_CN.UTF-8 locale for its C library's words";
  i18n::set_language(i18n::Language::Chinese);
  for (const Case& c : cases) {
    const std::string text = platform::system_error_text(c.error);
    SCOPED_TRACE(std::string(c.what) + ": " + text);
    EXPECT_TRUE(valid_utf8(text));
    EXPECT_TRUE(has_cjk(text));
    EXPECT_FALSE(c.in_english(text));
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.back() != '\n' && text.back() != '\r' && text.back() != ' ');
  }
}

// The C runtime's errno values read as the system's own words where the system has the same
// error (on Windows the runtime's own are English whatever the language).
TEST_F(SystemErrorText, ErrnoValuesInTheSameWords) {
  for (const i18n::Language language : {i18n::Language::English, i18n::Language::Chinese}) {
    i18n::set_language(language);
    EXPECT_EQ(platform::errno_text(ENOENT), platform::system_error_text(cases[1].error));
    EXPECT_EQ(platform::errno_text(EACCES), platform::system_error_text(cases[2].error));
  }
}

}  // namespace
