/*
 * Checks that devices coming and going reach the callback given to a hotplug source, for devices
 * plugged into a VirtualBus within the process and for emulators behind local sockets. A Collector
 * gathers the events, which arrive on another thread, and the test thread waits on it for a number
 * of them. In the socket tests the source's first scan must be over before the sockets change,
 * because that scan decides what counts as already present. Further tests check that silent
 * sockets are probed side by side and that a composite source keeps going when one part cannot
 * start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "model/emulator_socket_server.h"
#include "usb/hotplug.h"
#include "usb/virtual_bus.h"
#include "child_process.h"
#include "platform/local_socket.h"
#include "usb_fakes.h"

namespace {

// The defaulted comparison lets whole vectors be compared, so a test checks kind, path and order
// in one step.
struct Event {
  uint32_t event;
  std::string name;
  bool operator==(const Event&) const = default;
};

// Collects what a source delivers, noting that it came on another thread.
class Collector {
public:
  // Checks each record as it arrives and stores its kind and name under the lock. The function
  // keeps a pointer to this collector.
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
  // Waits for at least count events and returns a copy of what has come, also after a time-out, so
  // a failed comparison shows the events there were. Asking for one more than expected with a
  // short time-out proves that nothing further comes.
  std::vector<Event> wait_for(size_t count, int timeout_ms = 3000) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= count; });
    return events_;
  }

private:
  // Taken when the collector is made, so it has to be made on the test's own thread.
  std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST(VirtualHotplug, InProcessPlugAndUnplugAreReported) {
  auto bus = std::make_shared<usb::VirtualBus>("");
  // Were this device reported, its arrival would come first in the list and the exact comparison
  // below would fail.
  bus->plug("before", std::make_shared<usb_test::ScriptedDevice>());
  usb::VirtualHotplugSource source(bus);
  Collector seen;
  ASSERT_TRUE(source.start(seen.callback()));
  bus->plug("emu", std::make_shared<usb_test::ScriptedDevice>());
  bus->unplug("emu");
  const std::string path = usb::local_device_path("emu", 0x03EC, 0x0206);
  EXPECT_EQ(seen.wait_for(2), (std::vector<Event>{{usb::DEVICE_ARRIVAL, path}, {usb::DEVICE_REMOVE_COMPLETE, path}}))
      << "a device present before the start is not reported";
  // Stopped by hand because the callback points to the collector, which is declared after the
  // source and so destroyed before it.
  source.stop();
  bus->plug("after", std::make_shared<usb_test::ScriptedDevice>());
  EXPECT_EQ(seen.wait_for(3, 200).size(), 2u) << "nothing is delivered after stop";
}

TEST(VirtualHotplug, EmulatorProcessArrivesLeavesAndALeftoverSocketIsGone) {
  const std::string dir = test_support::make_temp_dir("vuv-hotplug-test-");
  auto bus = std::make_shared<usb::VirtualBus>(dir);
  usb::VirtualHotplugSource source(bus);
  Collector seen;
  ASSERT_TRUE(source.start(seen.callback()));
  // Without this wait the server could start before the first scan, be taken as already present,
  // and never be reported as an arrival.
  EXPECT_TRUE(bus->socket_devices().empty()) << "the source's first look, which the count waits for";
  const std::string path = usb::socket_device_path("emu0", 0x03EC, 0x0206);

  auto server = std::make_unique<usb::EmulatorSocketServer>(std::make_shared<usb_test::ScriptedDevice>());
  std::string error;
  ASSERT_TRUE(server->start(dir, "emu0", &error)) << error;
  EXPECT_EQ(seen.wait_for(1), (std::vector<Event>{{usb::DEVICE_ARRIVAL, path}}));

  // Killed: the process is gone but its socket file stays.
  server->stop();
  ASSERT_TRUE(usb_test::make_stale_socket(dir + "/emu0.sock"));
  // The socket file is there again under the same name, so a removal can be reported only if more
  // than the file's existence is looked at.
  EXPECT_EQ(seen.wait_for(2), (std::vector<Event>{{usb::DEVICE_ARRIVAL, path}, {usb::DEVICE_REMOVE_COMPLETE, path}}));
  EXPECT_EQ(seen.wait_for(3, 300).size(), 2u) << "the leftover file is not an arrival";
  source.stop();
  std::filesystem::remove_all(dir);
}

// A server stopped and another started on the same socket between two scans used to go
// unseen: the host kept a dead link.
TEST(VirtualHotplug, ServerReplacedBetweenTwoScansIsARemovalAndAnArrival) {
  const std::string dir = test_support::make_temp_dir("vuv-hotplug-test-");
  auto bus = std::make_shared<usb::VirtualBus>(dir);
  std::string error;
  auto first = std::make_unique<usb::EmulatorSocketServer>(std::make_shared<usb_test::ScriptedDevice>());
  ASSERT_TRUE(first->start(dir, "emu0", &error)) << error;
  usb::VirtualHotplugSource source(bus);
  Collector seen;
  ASSERT_TRUE(source.start(seen.callback()));
  // Makes sure the first server is known before it is replaced; otherwise the second would be a
  // plain arrival with no removal.
  ASSERT_EQ(bus->socket_devices().size(), 1u) << "the first scan finds the device";

  first->stop();
  usb::EmulatorSocketServer second(std::make_shared<usb_test::ScriptedDevice>());
  ASSERT_TRUE(second.start(dir, "emu0", &error)) << error;
  const std::string path = usb::socket_device_path("emu0", 0x03EC, 0x0206);
  // Both servers have the same path, so only the order tells the host to drop the old link before
  // making the new one. The two events are the same if a scan happens to fall between stop and
  // start.
  EXPECT_EQ(seen.wait_for(2), (std::vector<Event>{{usb::DEVICE_REMOVE_COMPLETE, path}, {usb::DEVICE_ARRIVAL, path}}));
  source.stop();
  second.stop();
  std::filesystem::remove_all(dir);
}

// Sockets that take a connection and never answer, each counting how many of its callers
// are waiting at once.
class HungSockets {
public:
  HungSockets(const std::string& dir, int count) : servers_(size_t(count)) {
    for (int i = 0; i < count; ++i) {
      std::string error;
      EXPECT_EQ(servers_[size_t(i)].listen(dir + "/hung" + std::to_string(i) + ".sock", &error),
                platform::LocalServer::Start::Ok)
          << error;
    }
    // Started last, when every server is listening; from here on only the thread uses servers_ and
    // callers_.
    thread_ = std::thread([this] { run(); });
  }
  // The join is needed, as destroying a running std::thread ends the program. It is short because
  // each round of the loop waits for nothing but its 2 ms sleep.
  ~HungSockets() {
    stop_ = true;
    thread_.join();
  }
  size_t most_at_once() const { return most_; }

private:
  void run() {
    while (!stop_) {
      for (platform::LocalServer& server : servers_) {
        // A zero time-out only polls, so one thread can serve all the sockets without one of them
        // holding up the others.
        std::optional<platform::LocalServer::Ready> ready = server.wait({}, 0);
        if (ready && ready->connection) {
          platform::LocalSocket caller = server.accept();
          if (caller.is_open()) callers_.push_back(std::move(caller));
        }
      }
      // A caller is gone once its end reads as closed; what it says is read and dropped.
      std::erase_if(callers_, [](platform::LocalSocket& caller) {
        char buffer[64];
        long n;
        // A positive count is data to drop, 0 means nothing to read now and keeps the caller, and
        // a negative count removes it.
        while ((n = caller.receive_some(buffer, sizeof buffer, 0)) > 0) {}
        return n < 0;
      });
      // Counted after the callers that left are removed. Six probes run one after another would
      // give a peak of about 1, run together they give 6.
      most_ = std::max(most_.load(), callers_.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::vector<platform::LocalServer> servers_;
  std::vector<platform::LocalSocket> callers_;  // the thread's
  std::atomic<size_t> most_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Probes used to run one after another, each waiting its whole time-out on a socket that
// never answers: ten such sockets held up every device count for seconds.
TEST(VirtualBus, SocketsThatNeverAnswerAreProbedAtOnce) {
  const std::string dir = test_support::make_temp_dir("vuv-hung-test-");
  constexpr int HUNG = 6;
  {
    HungSockets hung(dir, HUNG);
    auto bus = std::make_shared<usb::VirtualBus>(dir);
    EXPECT_TRUE(bus->socket_devices().empty());
    // Read after socket_devices has returned, when the probes are over and the peak is final.
    EXPECT_EQ(hung.most_at_once(), size_t(HUNG)) << "probes waiting at the same time";
  }
  std::filesystem::remove_all(dir);
}

TEST(CompositeHotplug, StartsEverySourceAndSaysWhenOneCannot) {
  // Its overrides are private but still run, since the composite calls them through the public
  // base class.
  class Refusing : public usb::HotplugSource {
    bool start(Callback) override { return false; }
    void stop() override {}
  };
  auto bus = std::make_shared<usb::VirtualBus>("");
  std::vector<std::unique_ptr<usb::HotplugSource>> sources;
  // Placed first on purpose: a composite that gave up at the first refusal would never start the
  // virtual source, and the arrival below would not come.
  sources.push_back(std::make_unique<Refusing>());
  sources.push_back(std::make_unique<usb::VirtualHotplugSource>(bus));
  usb::CompositeHotplugSource both(std::move(sources));
  Collector seen;
  EXPECT_FALSE(both.start(seen.callback()));
  bus->plug("emu", std::make_shared<usb_test::ScriptedDevice>());
  EXPECT_EQ(seen.wait_for(1).size(), 1u) << "the sources that started keep running";
}

}  // namespace
