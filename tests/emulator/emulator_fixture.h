#pragma once
// A host for the device model in tests: the calls of the library (at the model's command level
// or through the USB library), a queue of the reports that come back, and senders that follow
// the host's program download and firmware update step by step.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/device.h"
#include "model/report.h"

namespace emu_test {

using emu::Report;

// Reports in arrival order; safe between the device's thread and the test's.
class ReportQueue : public emu::ReportSink {
public:
  void deliver(const Report& report) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
  }
  void unplugged() override {
    std::lock_guard lock(mutex_);
    gone_ = true;
    changed_.notify_all();
  }
  // The next report, or nothing within timeout_ms.
  bool next(Report& out, int timeout_ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !reports_.empty(); })) return false;
    out = reports_.front();
    reports_.pop_front();
    return true;
  }
  // The next n reports; fails the test when fewer come.
  std::vector<Report> take(size_t n, int timeout_ms = 2000) {
    std::vector<Report> out;
    Report r;
    while (out.size() < n && next(r, timeout_ms)) out.push_back(r);
    EXPECT_EQ(out.size(), n) << "reports missing";
    return out;
  }
  bool gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Report> reports_;
  bool gone_ = false;
};

// The library's sending calls, 0 = success, as the host's senders make them.
class HostCalls {
public:
  virtual ~HostCalls() = default;
  virtual int qen_write(const std::vector<uint8_t>& bytes) = 0;
  virtual int otp_send(uint16_t offset, const uint8_t* data, int length) = 0;
  virtual int qen_iap(int code, uint16_t w1, uint16_t w2, uint16_t w3) = 0;
  virtual ReportQueue& reports() = 0;
};

class ModelCalls : public HostCalls {
public:
  explicit ModelCalls(emu::Device& device) : device_(device) { device_.set_report_sink(&queue_); }
  ~ModelCalls() override { device_.set_report_sink(nullptr); }
  int qen_write(const std::vector<uint8_t>& b) override { return device_.on_qen_write(b.data(), int(b.size())); }
  int otp_send(uint16_t offset, const uint8_t* data, int length) override {
    return device_.on_otp_send(offset, data, length);
  }
  int qen_iap(int code, uint16_t w1, uint16_t w2, uint16_t w3) override { return device_.on_qen_iap(code, w1, w2, w3); }
  ReportQueue& reports() override { return queue_; }

private:
  emu::Device& device_;
  ReportQueue queue_;
};

// A program as the host downloads it: 8,192 words (bit 14 marks a breakpoint), the three
// configuration words, and the size and position decoded from them.
struct Program {
  std::array<uint16_t, 8192> words{};
  std::array<uint16_t, 3> config{};
  uint16_t otp_size = 8192;
  uint16_t burn_offset = 0;
};

// Configuration words for a place, written out as a file would hold them.
struct Place {
  const char* name;
  std::array<uint16_t, 3> config;
  uint16_t otp_size;
  uint16_t burn_offset;
};
inline constexpr Place P8K{"8K", {0x3FFF, 0x3FFF, 0x3FFF}, 8192, 0x0000};
inline constexpr Place P4K_0{"4K/0", {0x3FFF, 0x3BFF, 0x3FFF}, 4096, 0x0000};
inline constexpr Place P4K_1{"4K/1", {0x3FFF, 0x3BFF, 0x3EFF}, 4096, 0x1000};
inline constexpr Place P2K_0{"2K/0", {0x3FFF, 0x39FF, 0x3FFF}, 2048, 0x0000};
inline constexpr Place P2K_1{"2K/1", {0x3FFF, 0x39FF, 0x3BFF}, 2048, 0x0800};
inline constexpr Place P1K_1{"1K/1", {0x3FFF, 0x38FF, 0x1FFF}, 1024, 0x0400};
inline constexpr Place P1K_2{"1K/2", {0x3FFF, 0x38FF, 0x0FFF}, 1024, 0x0800};
inline constexpr Place P1K_3{"1K/3", {0x3FFF, 0x38FF, 0x07FF}, 1024, 0x0C00};

// Words seeded from `seed`, 14 bits each.
Program make_program(const Place& place, uint32_t seed);

// The 32 information-block words the host sends: fixed words, the configuration words at 6-8
// and the block checksum at 15.
std::array<uint16_t, 32> info_block(const std::array<uint16_t, 3>& config);

struct BurnOptions {
  int skip_piece = -1;          // a piece (counted over the whole burn) that is not sent
  int step_timeout_ms = 2000;   // how long a step waits for its answer
};

// The download as the host's sender makes it: 0x18, each block in 256-byte pieces and 0x19,
// the information block and 0x1A; it stops at the first answer that is not the step's success.
// Returns every status report in order.
std::vector<Report> burn(HostCalls& host, const Program& program, const BurnOptions& options = {});

// The firmware update's sender: blocks of 0x800 bytes (0xFF after the end), command 5 for each,
// command 6 with length and checksum. corrupt_block: the index of a block whose checksum is
// sent wrong. Stops at the first answer other than 13; returns the status reports.
std::vector<Report> update_firmware(HostCalls& host, const std::vector<uint8_t>& file, int corrupt_block = -1,
                                    int step_timeout_ms = 2000);

std::vector<uint8_t> codes(const std::vector<Report>& reports);
uint16_t le16(const Report& r, size_t at);

// The checksum the host computes (the host's own routine).
uint16_t host_cksum(const uint8_t* bytes, size_t length);

// A file name in the test folder of this process alone (test programs may run side by side).
std::string temp_path(const std::string& name);

// A device for scenario text (empty: the default device); fails the test on a bad scenario.
std::unique_ptr<emu::Device> device_for(const std::string& scenario_text,
                                        std::shared_ptr<emu::TraceSink> trace = nullptr);

}  // namespace emu_test
