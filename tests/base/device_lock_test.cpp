#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "child_process.h"
#include "platform/device_lock.h"

namespace {

using platform::DeviceLock;
using platform::IoStatus;

class DeviceLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("vuv_lock_" + std::to_string(::getpid()))).string();
    std::ofstream(path_) << "node";
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(DeviceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  DeviceLock first, second;
  ASSERT_EQ(first.take(path_), IoStatus::Ok);
  EXPECT_EQ(second.take(path_), IoStatus::InUse);
  EXPECT_FALSE(second.held());

  DeviceLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.take(path_), IoStatus::InUse) << "the lock travels with the move";
  first.release();
  EXPECT_EQ(second.take(path_), IoStatus::InUse) << "releasing an emptied lock frees nothing";

  moved.release();
  EXPECT_EQ(second.take(path_), IoStatus::Ok);
}

TEST_F(DeviceLockTest, MissingNodeIsNotFound) {
  DeviceLock lock;
  EXPECT_EQ(lock.take(path_ + "-none"), IoStatus::NotFound);
  EXPECT_FALSE(lock.held());
}

#ifndef _WIN32
// The holder as the kernel's lock list names it: this program, nobody once it lets go, then
// another program (a copy of flock(1) under the name given, holding the lock while the node
// exists).
TEST_F(DeviceLockTest, HolderIsNamedByProcessAndProgram) {
  EXPECT_FALSE(platform::device_lock_holder(path_).has_value());
  EXPECT_FALSE(platform::device_lock_holder(path_ + "-none").has_value());
  {
    DeviceLock mine;
    ASSERT_EQ(mine.take(path_), IoStatus::Ok);
    std::optional<platform::LockHolder> holder = platform::device_lock_holder(path_);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->process, ::getpid());
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(holder->program, comm);
  }
  EXPECT_FALSE(platform::device_lock_holder(path_).has_value());

  // A program's name is its own to choose: what is not printable ASCII reaches no log.
  const struct {
    const char* program;
    const char* named;
  } others[] = {{"vuv-burn", "vuv-burn"}, {"vuv-b\xc3\xbcrn\x01", "vuv-b??rn?"}};
  const std::string dir = test_support::make_temp_dir("vuv-holder-");
  for (const auto& o : others) {
    SCOPED_TRACE(o.named);
    const std::string program = dir + "/" + o.program;
    std::filesystem::copy_file("/usr/bin/flock", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::ofstream(path_) << "node";
    test_support::ChildProcess other;
    // --close: the lock stays with the flock process itself, not the shell it runs, which
    // ends once the node is removed.
    ASSERT_TRUE(other.start(program, {"--close", path_, "/bin/sh", "-c", "while [ -e '" + path_ + "' ]; do sleep 0.05; done"}));
    std::optional<platform::LockHolder> holder;
    for (int i = 0; i < 500 && !holder; ++i) {
      holder = platform::device_lock_holder(path_);
      if (!holder) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->program, o.named);
    EXPECT_GT(holder->process, 0);
    EXPECT_NE(holder->process, ::getpid());
    DeviceLock mine;
    EXPECT_EQ(mine.take(path_), IoStatus::InUse);
    std::filesystem::remove(path_);
    EXPECT_TRUE(other.wait(5000).has_value());
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
