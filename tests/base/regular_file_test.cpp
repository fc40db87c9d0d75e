// The files named for the program's output: regular files only, made for this user alone when
// missing, and never an open that waits.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using platform::OutputFile;

class RegularFile : public ::testing::Test {
protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string text_of(const std::string& file) {
    std::ostringstream text;
    text << std::ifstream(platform::native_path(file), std::ios::binary).rdbuf();
    return text.str();
  }
  bool write(const std::string& file, OutputFile how, const std::string& text) {
    std::string reason;
    std::FILE* out = platform::open_regular_file(file, how, &reason);
    EXPECT_TRUE(out) << file << ": " << reason;
    if (!out) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written;
  }

  std::string dir_ = test_support::make_temp_dir("vuv-regular-");
};

TEST_F(RegularFile, AppendsOrReplacesAndMakesAMissingOne) {
  const std::string file = path("日志.txt");
  ASSERT_TRUE(write(file, OutputFile::Append, "one\n"));
  ASSERT_TRUE(write(file, OutputFile::Append, "two\n"));
  EXPECT_EQ(text_of(file), "one\ntwo\n");
  ASSERT_TRUE(write(file, OutputFile::Replace, "three\n"));
  EXPECT_EQ(text_of(file), "three\n");
}

// Whatever the umask lets through, a file made for output is this user's alone.
#ifndef _WIN32
TEST_F(RegularFile, AMadeFileIsThisUsersAlone) {
  const mode_t before = ::umask(0);
  const bool written = write(path("new.txt"), OutputFile::Append, "x") && write(path("new2.txt"), OutputFile::Replace, "x");
  ::umask(before);
  ASSERT_TRUE(written);
  for (const char* name : {"new.txt", "new2.txt"}) {
    struct stat st{};
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}
#endif

// A FIFO used to hold the open until a reader came; a device swallowed every line.
TEST_F(RegularFile, AnythingElseIsRefusedAtOnceWithTheReason) {
  std::vector<std::string> refused = {dir_};
#ifdef _WIN32
  // A named pipe's open connects at once or fails, never waits: the pipe is then refused.
  const std::string pipe = "\\\\.\\pipe\\vuv-regular-" + std::to_string(GetCurrentProcessId());
  std::vector<HANDLE> instances;
  for (int i = 0; i < 2; ++i)
    instances.push_back(CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                         0, 4096, 0, nullptr));
  for (HANDLE h : instances) ASSERT_NE(h, INVALID_HANDLE_VALUE);
  refused.insert(refused.end(), {"NUL", pipe});
#else
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  refused.insert(refused.end(), {path("fifo"), "/dev/full", "/dev/null"});
#endif
  for (const std::string& file : refused) {
    for (OutputFile how : {OutputFile::Append, OutputFile::Replace}) {
      std::string reason;
      EXPECT_EQ(platform::open_regular_file(file, how, &reason), nullptr) << file;
      EXPECT_EQ(reason, "not a regular file") << file;
    }
  }
#ifdef _WIN32
  for (HANDLE h : instances) CloseHandle(h);
#endif
  std::string reason;
  EXPECT_EQ(platform::open_regular_file(path("no-such-folder/x.txt"), OutputFile::Append, &reason), nullptr);
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason, "not a regular file");
}

}  // namespace
