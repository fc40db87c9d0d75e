// What the adapter answers an editor's bad input with, before any target is involved: an error
// response that says what is wrong, and nothing sent anywhere else.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "adapter.h"

namespace {

using nlohmann::json;

// Passes hand-built JSON messages straight to a dap::Adapter and checks what it sends back through
// an Output that only stores it. The tests read the stored messages as soon as handle returns,
// with no wait and no lock, so the answers checked here must be sent within that call. The bad
// requests each get a new adapter, while the other two tests keep one adapter through several
// messages to show the state of the session afterwards.
struct Recorder : dap::Output {
  std::vector<json> messages;
  void send(const json& message) override { messages.push_back(message); }
};

// The fixed seq 7 is what the answers are later checked against as request_seq. Without arguments
// the field is an empty object, not the null a default json would give.
json request(const char* command, json arguments = json::object()) {
  return {{"seq", 7}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}};
}

TEST(Adapter, BadRequestsGetAnErrorResponseWithTheReason) {
  struct Case {
    json message;
    // Only a fragment of the message, found by substring search, so the text around it may differ:
    // "is not a readable regular file" matches whatever path stands before it.
    const char* reason;
  };
  // In these braces a list made only of pairs that start with a string becomes an object, and
  // other lists become arrays: {"--port", "8000"} is an array of two strings. The two huge offsets
  // are the largest signed and unsigned 64-bit values. The second does not fit a signed integer:
  // converted to one it would become -1, which lies within -8191 to 8191 and would pass a range
  // check.
  const Case cases[] = {
      {request("noSuchRequest"), "unknown request 'noSuchRequest'"},
      {{{"type", "request"}, {"seq", 7}}, "a request without a command"},
      {{{"type", "request"}, {"seq", 7}, {"command", nullptr}}, "a request without a command"},
      {{{"type", "request"}, {"seq", 7}, {"command", 5}}, "'command' must be a string"},
      {{{"type", 5}, {"seq", 7}, {"command", "initialize"}}, "not a DAP request"},
      {request("setInstructionBreakpoints", {{"breakpoints", {{{"instructionReference", "0x10"}, {"offset", 9223372036854775807LL}}}}}),
       "'offset' must be a whole number from -8191 to 8191"},
      {request("setInstructionBreakpoints", {{"breakpoints", {{{"instructionReference", "0x10"}, {"offset", 18446744073709551615ULL}}}}}),
       "'offset' must be a whole number"},
      {request("launch"), "give 'program' (the HEX file) or 'cod'"},
      {request("launch", {{"program", 5}}), "'program' must be a string"},
      {request("launch", {{"burn", true}}), "\"burn\": true needs 'program'"},
      {request("launch", {{"cod", "/nonexistent/x.cod"}}), "'/nonexistent/x.cod' is not a readable regular file"},
      {request("launch", {{"cod", "/dev/null"}}), "is not a readable regular file"},
      {request("launch", {{"cod", "x.cod"}, {"port", 70000}}), "'port' must be a whole number from 1 to 65535"},
      {request("attach", {{"cod", "x.cod"}, {"vuvArgs", {1}}}), "'vuvArgs' must be an array of strings"},
      // What a started vuv may be given: vuv's own options, its listener on loopback.
      {request("launch", {{"cod", "x.cod"}, {"vuv", "/bin/sh"}, {"vuvArgs", {"-c", "vuv-burn --yes x.hex"}}}),
       "launch: 'vuvArgs': '-c' is not an option vuv-dap passes to vuv"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"--virtual-emulator", "--listen", "0.0.0.0"}}}),
       "'--listen 0.0.0.0' is refused"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"-listen=192.168.1.2"}}}), "'--listen 192.168.1.2' is refused"},
      {request("attach", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"--port", "8000"}}}), "attach: 'vuvArgs': '--port' is refused"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"-port=8000"}}}), "'-port=8000' is refused"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"--frobnicate"}}}), "'--frobnicate' is not an option"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"other.hex"}}}), "'other.hex' is not an option"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"--log-stdout"}}}), "use --log-file FILE"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"--emu-trace"}}}), "'--emu-trace' needs a value"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"vuvArgs", {"--no-hid=1"}}}), "'--no-hid=1' takes no value"},
      {request("launch", {{"cod", "x.cod"}, {"vuv", "vuv"}, {"host", "192.168.1.2"}}), "with 'vuv': the vuv vuv-dap starts listens on this computer's loopback only"},
      {request("setBreakpoints"), "'source' is missing"},
      {request("setBreakpoints", {{"source", {{"path", "a.asm"}}}, {"breakpoints", {{{"col", 1}}}}}), "needs a 'line'"},
      {request("continue", {{"threadId", 1}}), "not connected to VUV"},
      {request("readMemory", {{"memoryReference", "data"}, {"count", 4}}), "not connected to VUV"},
      {request("disassemble", {{"memoryReference", "0x0"}, {"instructionCount", 4}}), "no program"},
      {request("evaluate", {{"expression", "nothing"}}), "is no symbol, register or register address"},
      {request("variables", {{"variablesReference", "x"}}), "not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    // A new recorder and adapter for each case, so that no outcome depends on what an earlier
    // request left behind.
    Recorder out;
    dap::Adapter adapter(out);
    adapter.handle(c.message);
    // Exactly one message means that no console output or event goes along with the error. It must
    // be an ASSERT, since the next line indexes the list.
    ASSERT_EQ(out.messages.size(), 1u);
    // This refers into the vector, where another send could move the elements, so it is read
    // before the adapter is given anything more.
    const json& answer = out.messages[0];
    EXPECT_EQ(answer["type"], "response");
    EXPECT_EQ(answer["request_seq"], 7);
    EXPECT_EQ(answer["success"], false);
    EXPECT_NE(answer["message"].get<std::string>().find(c.reason), std::string::npos) << answer["message"];
    // Only a failed launch or attach is news for the user; a failed hover is not.
    const auto command_given = c.message.find("command");
    // Some cases have no command, a null or the number 5, and get<std::string> throws on what is
    // not a string. Those cases give "", which equals neither launch nor attach, so showUser is
    // expected to be false for them.
    const std::string command = command_given != c.message.end() && command_given->is_string() ? command_given->get<std::string>() : "";
    // A missing showUser counts as false, so other errors may leave it out, but a launch or attach
    // error has to set it to true.
    EXPECT_EQ(answer["body"]["error"].value("showUser", false), command == "launch" || command == "attach");
    // A refused request, even a launch, leaves the session open for the editor to try again.
    EXPECT_FALSE(adapter.finished());
  }
}

// What cannot be answered (no seq from 1 to answer with) is said on the console, and the
// session goes on.
TEST(Adapter, MessagesWithoutASeqToAnswerAreSaidOnTheConsole) {
  // In order: no object at all, a seq that is a string, a seq of 0 and no seq. The string "7" does
  // not count as the number 7.
  const json messages[] = {json::array({1, 2}), {{"type", "request"}, {"seq", "7"}, {"command", "initialize"}},
                           {{"type", "request"}, {"seq", 0}, {"command", "initialize"}}, {{"type", "request"}, {"command", "initialize"}}};
  // One adapter takes all the messages, so the initialize at the end shows that the dropped ones
  // did it no harm.
  Recorder out;
  dap::Adapter adapter(out);
  for (const json& m : messages) {
    SCOPED_TRACE(m.dump());
    // Without this the count below would include the messages of earlier rounds.
    out.messages.clear();
    adapter.handle(m);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0]["event"], "output");
    EXPECT_NE(out.messages[0]["body"]["output"].get<std::string>().find("dropped a message: not a DAP request"), std::string::npos);
  }
  // The list still holds the last dropped message's event, so back() is used; the response has to
  // be the last thing sent for initialize.
  adapter.handle(request("initialize"));
  EXPECT_EQ(out.messages.back()["success"], true);
}

// Breakpoints before a program is known are kept unverified, with the reason.
TEST(Adapter, BreakpointsWithoutACodFileAreUnverified) {
  Recorder out;
  dap::Adapter adapter(out);
  adapter.handle(request("setBreakpoints", {{"source", {{"path", "/p/loop.asm"}}}, {"breakpoints", {{{"line", 3}}}}}));
  ASSERT_EQ(out.messages.size(), 1u);
  const json& b = out.messages[0]["body"]["breakpoints"][0];
  EXPECT_EQ(b["verified"], false);
  EXPECT_EQ(b["message"], "no .cod file yet: launch or attach first");
  // Disconnect is accepted though nothing was launched, and it is what turns finished() true.
  adapter.handle(request("disconnect"));
  EXPECT_TRUE(adapter.finished());
  EXPECT_EQ(out.messages.back()["success"], true);
}

}  // namespace
