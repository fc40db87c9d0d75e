// vuv.exe itself under Wine, copied into a folder whose name is Chinese with a space: its
// settings go beside it, its path field shows the file named on its command line, and a second
// start for the same debugger port hands its file to the first.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "desktop/win32/win32_text.h"
#include "res/templates.h"

#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Drives the real program from outside, as two processes, and checks what shows in its window and
// on disk. The enumeration callback gets this struct's address, compares each window's property
// with value and leaves the match in found. The test polls that search and then the path field,
// because the other process works at its own pace. The second start waits until the first one's
// window is known, since it needs a running instance to take its file.
struct Marked {
  HANDLE value;
  HWND found = nullptr;
};

// The running program's main window, found by the mark it takes hand-offs under.
HWND window_for_port(uint16_t port) {
  // Bit 16 keeps the value non-null: GetPropW returns null for a window without the property, so a
  // bare port 0 would match the first such window. Port 31234 (0x7A02) is looked up as 0x17A02.
  Marked search{reinterpret_cast<HANDLE>(uintptr_t(port) | 0x10000u)};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Marked*>(context);
        if (GetPropW(window, L"VuvHandOverPort") != s->value) return TRUE;
        s->found = window;
        return FALSE;
      },
      LPARAM(&search));
  return search.found;
}

std::string path_field(HWND window) {
  wchar_t text[1024] = L"";
  GetDlgItemTextW(window, res::IDC_FILE_PATH, text, 1024);
  return platform::win32::utf8(text);
}

template <typename Done>
bool within_seconds(int seconds, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tried before the clock, so it runs at least once and a success after the last
  // sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(Win32Program, InAChineseFolderSettingsStayBesideItAndASecondStartHandsOverItsFile) {
  const fs::path folder = platform::native_path(test_support::make_temp_dir("vuv-program-")) / u8"工具 箱";
  fs::create_directories(folder);
  fs::copy_file(platform::native_path(VUV_PROGRAM), folder / "vuv.exe");
  const std::string program = platform::utf8_path(folder / "vuv.exe");
  const std::string first_file = platform::utf8_path(folder / u8"程序 一.hex");
  const std::string second_file = platform::utf8_path(folder / u8"程序 二.hex");
  for (const std::string& file : {first_file, second_file}) std::ofstream(platform::native_path(file)) << ":00000001FF\n";
  // Process 41234 gets 30000 + 1234 = 31234; the range ends at 49999, which fits uint16_t.
  const uint16_t port = uint16_t(30000 + GetCurrentProcessId() % 20000);
  const std::vector<std::string> common{"--no-hid", "--lang", "zh", "--port", std::to_string(port)};

  test_support::ChildProcess first;
  std::vector<std::string> args = common;
  args.push_back(first_file);
  ASSERT_TRUE(first.start(program, args));
  HWND window = nullptr;
  ASSERT_TRUE(within_seconds(60, [&] { return (window = window_for_port(port)) != nullptr; })) << "no window";
  EXPECT_TRUE(within_seconds(10, [&] { return path_field(window) == first_file; })) << path_field(window);
  const std::string settings = platform::utf8_path(folder / "ZUVEroz.ini");
  EXPECT_TRUE(platform::is_regular_file(settings)) << "the settings file beside vuv.exe";
  EXPECT_EQ(platform::read_profile_string(settings, "VIDEvezi", "FileOpenPath", ""), first_file);

  test_support::ChildProcess second;
  args = common;
  args.push_back(second_file);
  ASSERT_TRUE(second.start(program, args));
  EXPECT_EQ(second.wait(60000), std::optional<int>(0)) << "the second start ends once it handed over";
  EXPECT_TRUE(within_seconds(10, [&] { return path_field(window) == second_file; })) << path_field(window);
  EXPECT_EQ(window_for_port(port), window) << "one window still";
  // Windows does not delete the file of a running program, so the first process must end before
  // the folder goes.
  first.kill();
  std::error_code ignored;
  fs::remove_all(folder.parent_path(), ignored);
}

}  // namespace
