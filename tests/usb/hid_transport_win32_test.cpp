// The Windows HID transport's order of calls, against a scripted system: Wine lists no HID
// device, and the bad moments (a reader between entering and ReadFile) need a thread put there.

#include <gtest/gtest.h>

#include "usb/hid_system_win32.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const HANDLE DEVICE = reinterpret_cast<HANDLE>(intptr_t(0x4d1e));

// A device whose reads stay pending until cancelled (it sends no report), and whose writes
// finish at once. A wait for a read nobody cancels gives up after WAIT_LIMIT and is noted, so
// a transport that would hang fails the test instead.
class ScriptedHid : public usb::HidSystem {
public:
  static constexpr auto WAIT_LIMIT = 3s;

  // The next read waits, before it is issued, until close has made its first cancel: the
  // reader has entered, and its ReadFile comes late.
  void hold_next_read_until_cancel() {
    std::lock_guard lock(mutex_);
    hold_read_ = true;
  }
  bool wait_reader_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT_LIMIT, [&] { return reader_held_; });
  }
  bool wait_read_issued() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT_LIMIT, [&] { return reads_ > 0; });
  }

  HANDLE open_device(const std::wstring&) override {
    if (open_error == 0) return DEVICE;
    SetLastError(open_error);
    return INVALID_HANDLE_VALUE;
  }
  bool report_lengths(HANDLE, unsigned& input, unsigned& output) override {
    input = output = report_length;
    return true;
  }
  BOOL read(HANDLE, void*, DWORD, DWORD*, OVERLAPPED* op) override {
    std::unique_lock lock(mutex_);
    if (hold_read_) {
      hold_read_ = false;
      reader_held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, WAIT_LIMIT, [&] { return cancels_ > 0; });
    }
    ++reads_;
    pending_.push_back(op);
    changed_.notify_all();
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  BOOL write(HANDLE, const void*, DWORD size, DWORD* done, OVERLAPPED*) override {
    *done = size;
    return TRUE;
  }
  BOOL cancel(HANDLE, OVERLAPPED* op) override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (op && *it != op) {
        ++it;
        continue;
      }
      SetEvent((*it)->hEvent);
      it = pending_.erase(it);
    }
    changed_.notify_all();
    return TRUE;
  }
  BOOL result(HANDLE, OVERLAPPED* op, DWORD* done, BOOL wait) override {
    std::unique_lock lock(mutex_);
    auto finished = [&] { return std::find(pending_.begin(), pending_.end(), op) == pending_.end(); };
    if (!finished() && (!wait || !changed_.wait_for(lock, WAIT_LIMIT, finished))) {
      if (wait) hung_ = true;
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    *done = 0;
    SetLastError(ERROR_OPERATION_ABORTED);  // only cancels finish a read here
    return FALSE;
  }
  void close_device(HANDLE) override {
    std::lock_guard lock(mutex_);
    ++closes_;
    pending_at_close_ = pending_.size();
  }

  DWORD open_error = 0;
  unsigned report_length = 65;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_read_ = false;
  bool reader_held_ = false;
  int reads_ = 0;
  int cancels_ = 0;
  int closes_ = 0;
  bool hung_ = false;
  size_t pending_at_close_ = 0;
  std::vector<OVERLAPPED*> pending_;
};

// A reader that started before close, in either place; close returns, the reader hears Gone,
// and the handle is closed with nothing pending on it.
TEST(HidTransportWin32, CloseEndsAReadIssuedBeforeOrDuringIt) {
  for (const bool late_read : {false, true}) {
    SCOPED_TRACE(late_read ? "reader between entering and ReadFile" : "read pending");
    ScriptedHid system;
    std::unique_ptr<usb::Transport> transport = usb::make_hid_transport("\\\\?\\hid#vid_03ec&pid_0206#1", system);
    ASSERT_EQ(transport->open(), 0);
    if (late_read) system.hold_next_read_until_cancel();
    auto reader = std::async(std::launch::async, [&] {
      usb::Report report;
      return transport->read_report(report, 10000);
    });
    ASSERT_TRUE(late_read ? system.wait_reader_held() : system.wait_read_issued());

    auto closing = std::async(std::launch::async, [&] { transport->close(); });
    ASSERT_EQ(closing.wait_for(2 * ScriptedHid::WAIT_LIMIT), std::future_status::ready) << "close hangs";
    EXPECT_EQ(reader.get(), usb::ReadResult::Gone);
    std::lock_guard lock(system.mutex_);
    EXPECT_FALSE(system.hung_) << "close waited for a read nobody had cancelled";
    EXPECT_EQ(system.reads_, 1);
    EXPECT_EQ(system.closes_, 1);
    EXPECT_EQ(system.pending_at_close_, 0u);
  }
}

TEST(HidTransportWin32, AfterCloseNothingIsReadOrWritten) {
  ScriptedHid system;
  std::unique_ptr<usb::Transport> transport = usb::make_hid_transport("\\\\?\\hid#vid_03ec&pid_0206#1", system);
  ASSERT_EQ(transport->open(), 0);
  EXPECT_TRUE(transport->write_report(usb::Report{}));
  transport->close();
  usb::Report report;
  EXPECT_EQ(transport->read_report(report, 0), usb::ReadResult::Gone);
  EXPECT_FALSE(transport->write_report(report));
  EXPECT_EQ(system.reads_, 0);
  EXPECT_EQ(system.closes_, 1);
}

TEST(HidTransportWin32, AFailedOpenSaysWhyInPlainWords) {
  // Windows's error macros stand for the library's numbers of the same names here.
  struct Case {
    DWORD open_error;
    unsigned report_length;
    int error;
    const char* said;
  } cases[] = {
      {ERROR_ACCESS_DENIED, 65, ERROR_ACCESS_DENIED, "may not open the emulator's device \\\\?\\hid#vid_03ec"},
      {ERROR_SHARING_VIOLATION, 65, ERROR_SHARING_VIOLATION, "(in use)"},
      {0, 9, ERROR_NOT_SUPPORTED, "is not supported"},
      {ERROR_INVALID_FUNCTION, 65, ERROR_GEN_FAILURE, "The system could not open the emulator: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ScriptedHid system;
    system.open_error = c.open_error;
    system.report_length = c.report_length;
    std::unique_ptr<usb::Transport> transport = usb::make_hid_transport("\\\\?\\hid#vid_03ec&pid_0206#1", system);
    EXPECT_EQ(transport->open(), c.error);
    EXPECT_NE(transport->failure_hint().find(c.said), std::string::npos) << transport->failure_hint();
    EXPECT_EQ(system.closes_, c.open_error ? 0 : 1) << "a device opened and refused is closed again";
  }
}

}  // namespace
