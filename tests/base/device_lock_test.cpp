#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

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

}  // namespace
