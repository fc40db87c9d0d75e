// The virtual emulator's trace as the session follows it: lines read as they are completed, the
// UART's bytes and the watchdog's resets, a new trace from its start; the bytes as console text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "emu_trace.h"

namespace {

TEST(EmuTrace, LinesCountOnceCompleteAndANewTraceIsReadFromItsStart) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / "vuv-dap-emu-trace.jsonl";
  std::filesystem::remove(path);
  dap::EmuTraceFollower follower(path.string());
  EXPECT_EQ(follower.poll().uart, "") << "no file yet";
  const auto append = [&](const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::app) << text; };
  append("{\"t\":1,\"op\":\"UART_TX\",\"byte\":104,\"cycles\":90}\n{\"t\":1,\"op\":\"REPORT\",\"kind\":163}\nnot json\n");
  append("{\"t\":2,\"op\":\"UART_TX\",\"byte\":");
  dap::EmuTraceFollower::News news = follower.poll();
  EXPECT_EQ(news.uart, "h");
  append("105,\"cycles\":170}\n{\"t\":3,\"op\":\"WATCHDOG_RESET\",\"cycles\":90000}\n");
  news = follower.poll();
  EXPECT_EQ(news.uart, "i");
  EXPECT_EQ(news.watchdog_resets, 1);
  EXPECT_EQ(follower.poll().watchdog_resets, 0);
  std::ofstream(path, std::ios::binary) << "{\"op\":\"UART_TX\",\"byte\":33}\n";
  EXPECT_EQ(follower.poll().uart, "!");
  std::filesystem::remove(path);
}

TEST(EmuTrace, AnyBytesBecomeTextAConsoleTakes) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"hello\n", "hello\n"},
      {"\xE4\xBD\xA0", "\xE4\xBD\xA0"},                  // UTF-8 stays
      {"a\xB0", "a\xC2\xB0"},                            // a lone byte is its Latin-1 character
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},      // a surrogate is no UTF-8
      {"\xE0\x80\x80", "\xC3\xA0\xC2\x80\xC2\x80"},      // nor an overlong form
  };
  for (const auto& c : cases) {
    const std::string text = dap::console_text(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_NO_THROW((void)nlohmann::json(text).dump());
  }
}

}  // namespace
