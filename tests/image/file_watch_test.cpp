/*
 * Drives the file watch with a fake time source, one tick at a time, and checks when a changed
 * file time starts a download. A tick reads the time, marks a change and counts an armed countdown
 * down; a download starts when the count is 1 while a change is marked, and starting it clears
 * both. The last test checks the real time reader against a file whose time it sets itself.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>

#include "image/file_watch.h"
#include "image_test_support.h"

namespace {

using image::FileTime;

// A file system whose one file has the time the test sets, or none.
class FakeFiles {
public:
  std::optional<FileTime> time = FileTime{2024, 5, 3, 17, 9, 30, 15, 250};
  int reads = 0;
  // The returned function keeps this object's address, so the object must outlive it and must not
  // move. A later edit of time is what the next read returns.
  image::FileTimeSource source() {
    return [this](const std::string&) {
      ++reads;
      return time;
    };
  }
};

class Watch : public ::testing::Test {
protected:
  FakeFiles files;
  // Built from files, so it has to be declared after it.
  image::FileWatch watch{files.source()};
};

TEST_F(Watch, FirstTimeReadIsAChange) {
  EXPECT_FALSE(watch.tick(true, "a.hex"));
  EXPECT_TRUE(watch.file_changed());
  EXPECT_EQ(watch.file_time(), files.time);
}

TEST_F(Watch, ReadsNothingWithoutTheEmulator) {
  watch.tick(false, "a.hex");
  EXPECT_EQ(files.reads, 0);
  EXPECT_FALSE(watch.file_changed());
}

struct TimeChange {
  const char* name;
  void (*change)(FileTime&);
  bool noticed;
};

// Going from 9:30:15.250 to 10:30:15.250 leaves minute, second and millisecond equal, so a shift
// by whole hours or days goes unnoticed.
const TimeChange TIME_CHANGES[] = {
    {"Minute", [](FileTime& t) { ++t.minute; }, true},
    {"Second", [](FileTime& t) { ++t.second; }, true},
    {"Millisecond", [](FileTime& t) { ++t.millisecond; }, true},
    {"ExactlyOneHour", [](FileTime& t) { ++t.hour; }, false},
    {"ExactlyOneDay", [](FileTime& t) { ++t.day, ++t.day_of_week; }, false},
};

class WatchChange : public Watch, public ::testing::WithParamInterface<TimeChange> {};

TEST_P(WatchChange, ComparesMinuteSecondAndMillisecondOnly) {
  watch.tick(true, "a.hex");
  // At 0 nothing is armed: the change from the first read makes no download due and stays marked,
  // ready to be used up at 1.
  watch.set_download_countdown(0);
  ASSERT_FALSE(watch.download_due());
  // Clear the first read's change through the decision point.
  watch.set_download_countdown(1);
  ASSERT_TRUE(watch.download_due());

  GetParam().change(*files.time);
  watch.tick(true, "a.hex");
  EXPECT_EQ(watch.file_changed(), GetParam().noticed);
  if (!GetParam().noticed) {
    EXPECT_NE(watch.file_time(), files.time) << "the stored time stays as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchChange, ::testing::ValuesIn(TIME_CHANGES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Watch, UnreadableFileChangesNothing) {
  watch.tick(true, "a.hex");
  std::optional<FileTime> before = watch.file_time();
  files.time.reset();
  watch.tick(true, "a.hex");
  EXPECT_EQ(watch.file_time(), before);
}

// Fifty ticks with the countdown at 0 leave it at 0; it does not run below zero, and the change
// stays marked.
TEST_F(Watch, NoticedChangeStartsNothingUnlessArmed) {
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(watch.tick(true, "a.hex"));
  EXPECT_TRUE(watch.file_changed());
  EXPECT_EQ(watch.download_countdown(), 0);
}

// The first tick marks the change while counting 3 to 2. The second reads the same time again, but
// the mark is still set when the count gets to 1, so the download starts.
TEST_F(Watch, ArmedCountdownStartsTheDownloadWhenItReachesOne) {
  watch.set_download_countdown(3);
  EXPECT_FALSE(watch.tick(true, "a.hex"));  // 2
  EXPECT_TRUE(watch.tick(true, "a.hex"));   // 1, changed
  EXPECT_EQ(watch.download_countdown(), 0);
  EXPECT_FALSE(watch.file_changed());
  EXPECT_FALSE(watch.tick(true, "a.hex"));
}

// The query at 1 uses up the change from the first read. The count then goes from 2 to 1 and rests
// there, since no change is marked.
TEST_F(Watch, ArmedCountdownWithoutChangeStartsNothing) {
  watch.tick(true, "a.hex");
  watch.set_download_countdown(1);
  ASSERT_TRUE(watch.download_due());
  watch.set_download_countdown(2);
  EXPECT_FALSE(watch.tick(true, "a.hex"));
  EXPECT_EQ(watch.download_countdown(), 1);
}

TEST(LastWriteTime, IsUtcWithMilliseconds) {
  image_test::TempDir dir;
  std::string path = dir.file("a.hex", ":00000001FF\r\n");
  using namespace std::chrono;
  // 2021-03-04 05:06:07.089 UTC, a Thursday.
#ifdef _WIN32
  // The C runtime that std::filesystem uses here sets whole seconds only.
  SYSTEMTIME utc{2021, 3, 4, 4, 5, 6, 7, 89};
  FILETIME when;
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &when));
  const HANDLE file = CreateFileW(platform::native_path(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &when));
  // The handle was opened without sharing, so it is closed before the time is read back.
  CloseHandle(file);
#else
  sys_time<milliseconds> when = sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89};
  // The epoch of file_clock need not be that of system_clock, hence the conversion.
  std::filesystem::last_write_time(path, file_clock::from_sys(when));
#endif
  EXPECT_EQ(image::last_write_time_utc(path), (FileTime{2021, 3, 4, 4, 5, 6, 7, 89}));
  EXPECT_EQ(image::last_write_time_utc(path + ".missing"), std::nullopt);
}

}  // namespace
