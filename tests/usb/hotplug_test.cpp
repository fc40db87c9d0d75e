#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "usb/emulator_socket_server.h"
#include "usb/hotplug.h"
#include "usb/virtual_bus.h"
#include "usb_fakes.h"

namespace {

struct Event {
  uint32_t event;
  std::string name;
  bool operator==(const Event&) const = default;
};

// Collects what a source delivers, noting that it came on another thread.
class Collector {
public:
  usb::HotplugSource::Callback callback() {
    return [this](uint32_t event, const usb::DeviceRecord& record) {
      std::lock_guard lock(mutex_);
      EXPECT_NE(std::this_thread::get_id(), test_thread_);
      EXPECT_EQ(record.device_type, usb::DEVICE_TYPE_INTERFACE);
      EXPECT_EQ(record.class_guid, usb::hid_class_guid());
      events_.push_back({event, record.name});
      changed_.notify_all();
    };
  }
  std::vector<Event> wait_for(size_t count, int timeout_ms = 3000) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= count; });
    return events_;
  }

private:
  std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST(VirtualHotplug, InProcessPlugAndUnplugAreReported) {
  auto bus = std::make_shared<usb::VirtualBus>("");
  bus->plug("before", std::make_shared<usb_test::ScriptedDevice>());
  usb::VirtualHotplugSource source(bus);
  Collector seen;
  ASSERT_TRUE(source.start(seen.callback()));
  bus->plug("emu", std::make_shared<usb_test::ScriptedDevice>());
  bus->unplug("emu");
  const std::string path = usb::local_device_path("emu", 0x03EC, 0x0206);
  EXPECT_EQ(seen.wait_for(2), (std::vector<Event>{{usb::DEVICE_ARRIVAL, path}, {usb::DEVICE_REMOVE_COMPLETE, path}}))
      << "a device present before the start is not reported";
  source.stop();
  bus->plug("after", std::make_shared<usb_test::ScriptedDevice>());
  EXPECT_EQ(seen.wait_for(3, 200).size(), 2u) << "nothing is delivered after stop";
}

TEST(VirtualHotplug, EmulatorProcessArrivesLeavesAndALeftoverSocketIsGone) {
  char pattern[] = "/tmp/vuv-hotplug-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto bus = std::make_shared<usb::VirtualBus>(dir);
  usb::VirtualHotplugSource source(bus);
  Collector seen;
  ASSERT_TRUE(source.start(seen.callback()));
  const std::string path = usb::socket_device_path("emu0", 0x03EC, 0x0206);

  auto server = std::make_unique<usb::EmulatorSocketServer>(std::make_shared<usb_test::ScriptedDevice>());
  std::string error;
  ASSERT_TRUE(server->start(dir, "emu0", &error)) << error;
  EXPECT_EQ(seen.wait_for(1), (std::vector<Event>{{usb::DEVICE_ARRIVAL, path}}));

  // Killed: the process is gone but its socket file stays.
  server->stop();
  ASSERT_TRUE(usb_test::make_stale_socket(dir + "/emu0.sock"));
  EXPECT_EQ(seen.wait_for(2), (std::vector<Event>{{usb::DEVICE_ARRIVAL, path}, {usb::DEVICE_REMOVE_COMPLETE, path}}));
  EXPECT_EQ(seen.wait_for(3, 300).size(), 2u) << "the leftover file is not an arrival";
  source.stop();
  std::filesystem::remove_all(dir);
}

TEST(CompositeHotplug, StartsEverySourceAndSaysWhenOneCannot) {
  class Refusing : public usb::HotplugSource {
    bool start(Callback) override { return false; }
    void stop() override {}
  };
  auto bus = std::make_shared<usb::VirtualBus>("");
  std::vector<std::unique_ptr<usb::HotplugSource>> sources;
  sources.push_back(std::make_unique<Refusing>());
  sources.push_back(std::make_unique<usb::VirtualHotplugSource>(bus));
  usb::CompositeHotplugSource both(std::move(sources));
  Collector seen;
  EXPECT_FALSE(both.start(seen.callback()));
  bus->plug("emu", std::make_shared<usb_test::ScriptedDevice>());
  EXPECT_EQ(seen.wait_for(1).size(), 1u) << "the sources that started keep running";
}

}  // namespace
