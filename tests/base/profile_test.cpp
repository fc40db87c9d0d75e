/*
 * Writes and reads single settings in an INI file and checks both the value that comes back and
 * the exact bytes on disk. Each test has its own folder, where it puts a file in place with
 * write(), calls the profile functions on it and looks at the result with read(). The central rule
 * is that a value returns exactly as it was given, whatever blanks, quotes or line breaks it
 * holds, while the file's other lines stay untouched. A file that cannot be used reads as if it
 * were missing and is not overwritten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "platform/profile.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

class Profile : public ::testing::Test {
protected:
  // Process id and test name together keep tests apart even when they run in parallel.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vuv_profile_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "ZUVEroz.ini").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode here and in read() stops Windows from translating line ends, so the comparisons
  // see the real bytes.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // A missing or empty file gives an empty string.
  std::string read() {
    std::stringstream s;
    s << std::ifstream(path_, std::ios::binary).rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(Profile, MissingFileGivesFallback) {
  EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", "x"), "x");
}

TEST_F(Profile, CreatesFileSectionAndKey) {
  ASSERT_TRUE(platform::write_profile_string(path_, "VIDEvezi", "FileOpenPath", "/opt/vuv/rfpwm.hex"));
  EXPECT_EQ(read(), "[VIDEvezi]\nFileOpenPath=/opt/vuv/rfpwm.hex\n");
}

TEST_F(Profile, ValuesAreTakenVerbatim) {
  // Paths with spaces, %, =, ; and non-ASCII characters must come back exactly.
  const std::string path = "/home/用户/my files/50%=a;b/程序.hex";
  // Only the first = of a line separates key and value, and a ; inside a value starts no comment.
  ASSERT_TRUE(platform::write_profile_string(path_, "VIDEvezi", "FileOpenPath", path));
  EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", ""), path);
}

TEST_F(Profile, LineBreaksInAValueAddNoLinesAndComeBackExactly) {
  // A chosen file name that would otherwise set the listen address at the next start.
  const std::string names[] = {"/tmp/x\nDebuggerListenAddress=127.0.0.2\n.hex", "/tmp/a\r\n[other]\rb\n",
                               "/tmp/dle\x10J\x10P\x10.hex"};
  write("[VIDEvezi]\nFileOpenPath=/old.hex\n");
  for (const std::string& name : names) {
    ASSERT_TRUE(platform::write_profile_string(path_, "VIDEvezi", "FileOpenPath", name));
    EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", ""), name);
    EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "DebuggerListenAddress", "none"), "none");
    const std::string text = read();
    // One line for the section and one for the key: each write replaces the value, and no break
    // from a name reaches the file as such.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  }
}

TEST_F(Profile, LineBreakInASectionOrKeyIsRefused) {
  write("[VIDEvezi]\nFileOpenPath=/old.hex\n");
  EXPECT_FALSE(platform::write_profile_string(path_, "VIDEvezi", "FileOpenPath\nDebuggerListenAddress", "0.0.0.0"));
  EXPECT_FALSE(platform::write_profile_string(path_, "VIDEvezi]\n[x", "FileOpenPath", "a"));
  // Unlike a break in a value, one in a name is turned down before anything is written, so the old
  // file is still there byte for byte.
  EXPECT_EQ(read(), "[VIDEvezi]\nFileOpenPath=/old.hex\n");
}

TEST_F(Profile, ReadsWindowsFilesWithoutRegardToCase) {
  // The same key stands first in another section and must be passed over. Blanks around key and
  // value and the CR at the line's end do not belong to either.
  write("; comment\r\n[other]\r\nFileOpenPath=wrong\r\n[videvezi]\r\n  fileopenpath = C:\\work\\a.hex \r\n");
  EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", ""), "C:\\work\\a.hex");
  write("[VIDEvezi]\nFileOpenPath=\"/quoted path/a.hex\"\n");
  EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", ""), "/quoted path/a.hex");
}

TEST_F(Profile, SectionWithoutKeyGivesFallback) {
  write("[VIDEvezi]\n");
  EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", ""), "");
}

TEST_F(Profile, WriteReplacesKeyAndKeepsOtherLines) {
  write("[VIDEvezi]\nFileOpenPath=old\nOther=1\n[more]\nx=y\n");
  ASSERT_TRUE(platform::write_profile_string(path_, "VIDEvezi", "FileOpenPath", "new"));
  EXPECT_EQ(read(), "[VIDEvezi]\nFileOpenPath=new\nOther=1\n[more]\nx=y\n");
  // A key that is new to its section goes after the section's last line.
  ASSERT_TRUE(platform::write_profile_string(path_, "more", "z", "1"));
  EXPECT_EQ(read(), "[VIDEvezi]\nFileOpenPath=new\nOther=1\n[more]\nx=y\nz=1\n");
}

TEST_F(Profile, BlanksAndQuotesAtTheEndsOfAValueComeBackExactly) {
  // Reading trims blanks and strips a pair of quotes, so the writer has to protect values that
  // begin or end with them. The lone quote and the quote that is never closed are the cases where
  // simple stripping would go wrong.
  const std::string values[] = {"/tmp/e.hex ", "/tmp/e.hex\t", " /tmp/e.hex", "\"/tmp/q.hex\"", "'x'",
                                "\"/tmp/a.hex ", " ", "\"", "plain"};
  for (const std::string& value : values) {
    ASSERT_TRUE(platform::write_profile_string(path_, "VIDEvezi", "FileOpenPath", value));
    EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", "fallback"), value) << '[' << value << ']';
  }
  // After nine writes there is still one key line, and a value that needs no protection is written
  // without quotes.
  EXPECT_EQ(read(), "[VIDEvezi]\nFileOpenPath=plain\n");
}

// Files that would block a reader, fill its memory or are no file at all: each reads as missing
// and no write replaces it.
TEST_F(Profile, OnlyARegularFileWithinTheBoundIsUsed) {
  // The value alone fills the bound; the section line, the key and the line end add 25 bytes,
  // which puts the file just over it.
  const std::string big_line = "[VIDEvezi]\nFileOpenPath=" + std::string(platform::MAX_PROFILE_BYTES, 'a') + "\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    platform::ProfileFile expected;
  };
  std::vector<Case> cases = {
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }, platform::ProfileFile::not_a_file},
      {"one long line", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << big_line; },
       platform::ProfileFile::too_large},
  };
#ifndef _WIN32
  // Opening a FIFO for reading normally blocks until a writer comes, so the kind of file has to be
  // known before it is read.
  cases.push_back({"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                   platform::ProfileFile::not_a_file});
  // The link is judged by what it points to, a device that never ends.
  cases.push_back({"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
                   platform::ProfileFile::not_a_file});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a folder, which remove_all also handles; of a link it removes
    // the link and not the target.
    std::filesystem::remove_all(path_);
    c.make(path_);
    EXPECT_EQ(platform::check_profile_file(path_), c.expected);
    EXPECT_EQ(platform::read_profile_string(path_, "VIDEvezi", "FileOpenPath", "default"), "default");
    EXPECT_FALSE(platform::write_profile_string(path_, "VIDEvezi", "FileOpenPath", "/tmp/new.hex"));
    // Still the same kind of file: the refused write has not put a regular file in its place.
    EXPECT_EQ(platform::check_profile_file(path_), c.expected);
  }
  std::filesystem::remove_all(path_);
  EXPECT_EQ(platform::check_profile_file(path_), platform::ProfileFile::missing);
  write("[VIDEvezi]\nFileOpenPath=/tmp/a.hex\n");
  EXPECT_EQ(platform::check_profile_file(path_), platform::ProfileFile::usable);
}

TEST_F(Profile, UnwritableFolderFails) {
  // A missing folder is not created, and the failure comes back as false.
  EXPECT_FALSE(platform::write_profile_string("/nonexistent-dir/ZUVEroz.ini", "a", "b", "c"));
}

}  // namespace
