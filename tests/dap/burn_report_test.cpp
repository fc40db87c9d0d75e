// What the adapter tells the editor about a launch's burn, against a real vuv with its virtual
// emulator: "burned and verified" only when VUV burned; the same program launched again is
// kept in the emulator and reported so.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "adapter.h"
#include "programs.h"
#include "tool_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts one vuv, launches the same HEX file twice through two separate adapters, and checks each
// launch's console text and then the number of burns in vuv's own log. The adapter's messages go
// into a list under a mutex, so they may arrive from another thread while the test polls for the
// launch response. The order matters: vuv keeps running between the launches, and the second
// result rests on the program the first one left in the emulator.
struct Recorder : dap::Output {
  std::mutex mutex;
  std::vector<json> messages;
  void send(const json& message) override {
    std::lock_guard lock(mutex);
    messages.push_back(message);
  }
  // The debug console's text and the launch's response once it has come.
  std::optional<json> response(const char* command, std::string& console) {
    std::lock_guard lock(mutex);
    // The text is rebuilt from all messages at each call, so polling repeatedly does not double
    // it.
    console.clear();
    std::optional<json> found;
    for (const json& m : messages) {
      if (m.value("event", "") == "output") console += m["body"].value("output", "");
      if (m.value("type", "") == "response" && m.value("command", "") == command) found = m;
    }
    return found;
  }
};

json request(int seq, const char* command, json arguments = json::object()) {
  return {{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}};
}

class BurnReport : public tool_test::WithVuv<::testing::Test> {};

TEST_F(BurnReport, AProgramTheEmulatorHoldsIsReportedKeptNotBurned) {
  if (!dap_test::gputils_installed()) GTEST_SKIP() << "gputils (gpasm, gplink, gpvc) is not installed";
  ASSERT_TRUE(dap_test::build_programs(dir_));
  const std::string hex = (dir_ / "loop.hex").string();
  const uint16_t port = tool_test::free_port();
  // The log is searched for Chinese words below, so the language is fixed here and the log is sent
  // to stdout, which goes to vuv.out.
  ASSERT_TRUE(vuv_.start({vuv_program_.string(), "--lang", "zh", "--log-stdout", "--no-hid", "--virtual-emulator", "--port",
                          std::to_string(port), hex},
                         {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}, dir_ / "vuv.out",
                         dir_ / "vuv.err"));
  const auto up = std::chrono::steady_clock::now() + 20s;
  // The loop ends on the message or after 20 seconds, so the assertion after it has to look again
  // to tell which.
  while (tool_test::read_file(dir_ / "vuv.out").find("芯片初始化成功！") == std::string::npos &&
         std::chrono::steady_clock::now() < up)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(tool_test::read_file(dir_ / "vuv.out").find("芯片初始化成功！"), std::string::npos) << "vuv did not connect its emulator";

  // One launch that burns, to its response, and its end; what the debug console said.
  auto launch = [&] {
    // Declared outside the inner block because the adapter sends to it and must be destroyed
    // first.
    Recorder out;
    std::string console;
    {
      dap::Adapter adapter(out);
      adapter.handle(request(1, "initialize"));
      adapter.handle(request(2, "launch", {{"program", hex}, {"burn", true}, {"port", port}}));
      const auto end = std::chrono::steady_clock::now() + 60s;
      std::optional<json> answer;
      // Each pass stores the response in answer and refills console; after 60 seconds without one,
      // answer stays empty.
      while (!(answer = out.response("launch", console)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
      // An EXPECT, as a gtest ASSERT cannot be used in a lambda that returns a string; the
      // disconnect below also still runs after a failure.
      EXPECT_TRUE(answer && answer->value("success", false)) << console << (answer ? answer->dump() : "no response");
      adapter.handle(request(3, "disconnect"));
    }
    // Read again once the adapter is gone, to include what it said after the launch response.
    out.response("launch", console);
    return console;
  };
  const std::string first = launch();
  EXPECT_NE(first.find("burned and verified\n"), std::string::npos) << first;
  const std::string again = launch();
  EXPECT_NE(again.find("kept, not burned: the emulator already holds this program\n"), std::string::npos) << again;
  EXPECT_EQ(again.find("burned and verified"), std::string::npos) << again;
  const std::string log = tool_test::read_file(dir_ / "vuv.out");
  size_t burns = 0;
  // Each search starts one byte past the last match, so every occurrence counts once: two launches
  // with one burn give 1.
  for (size_t at = log.find("烧录完成"); at != std::string::npos; at = log.find("烧录完成", at + 1)) ++burns;
  EXPECT_EQ(burns, 1u) << log;
}

}  // namespace
