// Where a continue or a step stops, against a real vuv with its virtual emulator running
// loop.asm: every breakpoint the run passes stops it, also one set while it runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

#include "adapter.h"
#include "programs.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// loop.asm's addresses (gpasm's listing).
constexpr const char* CALL = "0x0003";     // line 9, call add_one
constexpr const char* ADD_ONE = "0x0007";  // add_one's first instruction (the macro's incf)

struct Recorder : dap::Output {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json> messages;
  void send(const json& message) override {
    {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    }
    arrived.notify_all();
  }
  // The first message from `from` on that matches, within a bound a hang would break.
  std::optional<json> wait(size_t& from, const std::function<bool(const json&)>& matches) {
    std::unique_lock lock(mutex);
    std::optional<json> found;
    arrived.wait_for(lock, 30s, [&] {
      for (; from < messages.size(); ++from)
        if (matches(messages[from])) {
          found = messages[from++];
          return true;
        }
      return false;
    });
    return found;
  }
};

class RunControl : public tool_test::WithVuv<::testing::Test> {
protected:
  void SetUp() override {
    WithVuv::SetUp();
    if (!dap_test::gputils_installed()) GTEST_SKIP() << "gputils (gpasm, gplink, gpvc) is not installed";
    ASSERT_TRUE(dap_test::build_programs(dir_));
    port_ = tool_test::free_port();
    ASSERT_TRUE(vuv_.start({vuv_program_.string(), "--lang", "en", "--log-stdout", "--no-hid", "--virtual-emulator",
                            "--emu-trace", (dir_ / "emu.trace").string(), "--port", std::to_string(port_), (dir_ / "loop.hex").string()},
                           {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}, dir_ / "vuv.out",
                           dir_ / "vuv.err"));
    for (const auto up = std::chrono::steady_clock::now() + 20s;
         tool_test::read_file(dir_ / "vuv.out").find("listening for debuggers") == std::string::npos &&
         std::chrono::steady_clock::now() < up;)
      std::this_thread::sleep_for(50ms);
    adapter_ = std::make_unique<dap::Adapter>(out_);
    ask("initialize");
    ASSERT_TRUE(ask("launch", {{"program", (dir_ / "loop.hex").string()}, {"burn", true}, {"port", port_}, {"stopOnEntry", true}})
                    .value("success", false));
    ask("configurationDone");
    ASSERT_EQ(stopped(), "entry");
  }
  void TearDown() override {
    if (adapter_) ask("disconnect");
    adapter_.reset();
    WithVuv::TearDown();
  }

  json ask(const char* command, json arguments = json::object()) {
    const int seq = ++seq_;
    adapter_->handle({{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}});
    const auto answer = out_.wait(seen_, [&](const json& m) { return m.value("type", "") == "response" && m["request_seq"] == seq; });
    return answer.value_or(json{{"success", false}, {"message", "no response"}});
  }
  // The next stopped event's reason ("" when none came).
  std::string stopped() {
    const auto event = out_.wait(events_, [](const json& m) { return m.value("event", "") == "stopped"; });
    return event ? event->at("body").value("reason", "") : "";
  }
  std::string pc() {
    const json trace = ask("stackTrace", {{"threadId", 1}});
    return trace["body"]["stackFrames"][0].value("instructionPointerReference", "");
  }
  void break_on(const std::vector<std::string>& addresses) {
    json list = json::array();
    for (const std::string& a : addresses) list.push_back({{"instructionReference", a}});
    ASSERT_TRUE(ask("setInstructionBreakpoints", {{"breakpoints", list}}).value("success", false));
  }

  // A project folder under the test's whose sources' full names are 63 characters up to
  // "src/" and two letters of the file's name (so gpasm cuts them there), with `files` in src/.
  fs::path project(const std::vector<std::string>& files) {
    const std::string base = (dir_ / "p").string();
    EXPECT_LT(base.size(), 50u);
    const fs::path root = base + std::string(56 - base.size(), 'x');
    fs::create_directories(root / "src");
    fs::create_directories(root / "build");
    for (const std::string& name : files) fs::copy_file(dir_ / name, root / "src" / name, fs::copy_options::overwrite_existing);
    return root;
  }
  std::string console() {
    std::lock_guard lock(out_.mutex);
    std::string text;
    for (const json& m : out_.messages)
      if (m.value("event", "") == "output") text += m["body"].value("output", "");
    return text;
  }
  // The next stop's reason and its frames' paths, top first.
  std::pair<std::string, std::vector<std::string>> stop_frames() {
    const std::string reason = stopped();
    std::vector<std::string> paths;
    const json trace = ask("stackTrace", {{"threadId", 1}});
    for (const json& f : trace["body"]["stackFrames"]) paths.push_back(f.contains("source") ? f["source"].value("path", "") : "");
    return {reason, paths};
  }

  // How often the emulator has been told to run.
  size_t runs() const {
    const std::string trace = tool_test::read_file(dir_ / "emu.trace");
    size_t n = 0;
    for (size_t at = trace.find("\"bytes\":\"14\""); at != std::string::npos; at = trace.find("\"bytes\":\"14\"", at + 1)) ++n;
    return n;
  }
  // Whether it is told to run once more than `before` times, within a bound.
  bool wait_run(size_t before) const {
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (runs() > before) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  uint16_t port_ = 0;
  Recorder out_;
  std::unique_ptr<dap::Adapter> adapter_;
  int seq_ = 0;
  size_t seen_ = 0, events_ = 0;
};

// Stepping off a breakpoint lands on another one (the CALL's target): the run or the step over
// the CALL stops there rather than going on from it.
TEST_F(RunControl, LeavingABreakpointStopsAtTheNextOne) {
  break_on({CALL, ADD_ONE});
  ask("continue", {{"threadId", 1}});
  ASSERT_EQ(stopped(), "breakpoint");
  ASSERT_EQ(pc(), CALL);
  ask("continue", {{"threadId", 1}});
  EXPECT_EQ(stopped(), "breakpoint");
  EXPECT_EQ(pc(), ADD_ONE);
  ask("continue", {{"threadId", 1}});
  EXPECT_EQ(stopped(), "breakpoint");
  EXPECT_EQ(pc(), CALL);
  ask("next", {{"threadId", 1}});
  EXPECT_EQ(stopped(), "breakpoint");
  EXPECT_EQ(pc(), ADD_ONE);
}

TEST_F(RunControl, ABreakpointSetWhileRunningStopsTheRun) {
  const size_t before = runs();
  ask("continue", {{"threadId", 1}});
  ASSERT_TRUE(wait_run(before));
  break_on({CALL});
  EXPECT_EQ(stopped(), "breakpoint");
  EXPECT_EQ(pc(), CALL);
}

// With nothing on the stack that a CALL pushed, a step out is refused at once, and the target
// stays where it is.
TEST_F(RunControl, StepOutWithoutACallerIsRefused) {
  const json answer = ask("stepOut", {{"threadId", 1}});
  EXPECT_EQ(answer.value("success", true), false);
  EXPECT_NE(answer.value("message", "").find("no caller"), std::string::npos) << answer.dump();
  EXPECT_EQ(pc(), "0x0000");
  {
    std::lock_guard lock(out_.mutex);
    for (size_t i = events_; i < out_.messages.size(); ++i) EXPECT_NE(out_.messages[i].value("event", ""), "stopped");
  }
}

// terminate ends the launch's session with a terminated event, and the disconnect after it is
// answered; a target attached to runs on after the disconnect unless it is to stay suspended.
TEST_F(RunControl, SessionsEndAsTheEditorAsks) {
  ASSERT_TRUE(ask("terminate").value("success", false));
  size_t from = 0;
  EXPECT_TRUE(out_.wait(from, [](const json& m) { return m.value("event", "") == "terminated"; }));
  EXPECT_TRUE(ask("disconnect").value("success", false));
  EXPECT_TRUE(adapter_->finished());

  const size_t before = runs();
  for (const json& disconnect : {json{{"suspendDebuggee", true}}, json::object()}) {
    SCOPED_TRACE(disconnect.dump());
    adapter_ = std::make_unique<dap::Adapter>(out_);
    ask("initialize");
    ASSERT_TRUE(ask("attach", {{"cod", (dir_ / "loop.cod").string()}, {"port", port_}, {"stopOnEntry", true}}).value("success", false));
    ask("configurationDone");
    ASSERT_EQ(stopped(), "entry");
    EXPECT_TRUE(ask("disconnect", disconnect).value("success", false));
  }
  // The suspended one sent no run before the next session began: the one run is the last's.
  ASSERT_TRUE(wait_run(before));
  EXPECT_EQ(runs(), before + 1);
}

// The source files of a src/ + build/ project, gpasm run in the project's folder: with names
// relative to that folder, and with full names that gpasm cut at 63 characters. Breakpoints in
// the program and its include file bind, and the frame opens the file that is there.
TEST_F(RunControl, SourcesAreFoundWhereGpasmRan) {
  ASSERT_TRUE(ask("disconnect").value("success", false));
  const fs::path root = project({"loop.asm", "defs.inc"});
  struct Case {
    const char* what;
    std::string sources;  // as gpasm is given them
    bool cut;             // the debug console says so
  };
  const Case cases[] = {{"names relative to the project", "-I src src/loop.asm", false},
                        {"full names cut short", "-I " + (root / "src").string() + " " + (root / "src/loop.asm").string(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(dap_test::run_in(root, "gpasm -p 16f877a -o build/loop.hex " + c.sources)) << tool_test::read_file(root / "tool.out");
    adapter_ = std::make_unique<dap::Adapter>(out_);
    ask("initialize");
    ASSERT_TRUE(ask("attach", {{"cod", (root / "build/loop.cod").string()}, {"port", port_}, {"stopOnEntry", true}}).value("success", false));
    for (const auto& [file, line] : {std::pair{"src/loop.asm", 9}, {"src/defs.inc", 8}}) {
      const json set = ask("setBreakpoints", {{"source", {{"path", (root / file).string()}}}, {"breakpoints", {{{"line", line}}}}});
      EXPECT_EQ(set["body"]["breakpoints"][0].value("verified", false), true) << set.dump();
    }
    ask("configurationDone");
    ASSERT_EQ(stopped(), "entry");
    const json trace = ask("stackTrace", {{"threadId", 1}});
    EXPECT_EQ(trace["body"]["stackFrames"][0]["source"].value("path", ""), (root / "src/loop.asm").string()) << trace.dump();
    ask("disconnect", {{"suspendDebuggee", true}});
    const std::string said = console();
    EXPECT_EQ(said.find("cut at 63 characters by gpasm: taken for " + (root / "src/loop.asm").string()) != std::string::npos, c.cut)
        << said;
  }
}

// A relocatable project of two files and an include file in a src/ + build/ layout, assembled
// with names relative to the project and with full names gpasm cuts: rehearsed on a vuv of its
// own, the run stops at the breakpoints in all three files, each frame opens its file, and the
// local registers are known by name.
TEST_F(RunControl, ARelocatableProjectStopsInEveryFile) {
  ASSERT_TRUE(ask("disconnect").value("success", false));
  const fs::path root = project({"main.asm", "lib.asm", "defs.inc"});
  const std::string src = (root / "src").string();
  struct Case {
    const char* what;
    std::string main, lib;  // as gpasm is given them
  };
  const Case cases[] = {{"names relative to the project", "src/main.asm", "src/lib.asm"},
                        {"full names cut short", src + "/main.asm", src + "/lib.asm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(dap_test::run_in(root, "gpasm -c -p 16f877a -I " + src + " -o build/main.o " + c.main + " && gpasm -c -p 16f877a -I " +
                                           src + " -o build/lib.o " + c.lib +
                                           " && gplink -c -o build/rel.hex build/main.o build/lib.o"))
        << tool_test::read_file(root / "tool.out");
    adapter_ = std::make_unique<dap::Adapter>(out_);
    ask("initialize");
    const json launched = ask("launch", {{"program", (root / "build/rel.hex").string()}, {"burn", true},
                                         {"vuv", vuv_program_.string()}, {"vuvArgs", {"--virtual-emulator", "--lang", "en"}}});
    ASSERT_TRUE(launched.value("success", false)) << launched.dump() << console();
    for (const auto& [file, line] : {std::pair{"main.asm", 15}, {"lib.asm", 8}, {"defs.inc", 8}}) {
      const json set = ask("setBreakpoints", {{"source", {{"path", src + "/" + file}}}, {"breakpoints", {{{"line", line}}}}});
      EXPECT_EQ(set["body"]["breakpoints"][0].value("verified", false), true) << set.dump();
    }
    ask("configurationDone");
    using Frames = std::vector<std::string>;
    EXPECT_EQ(stop_frames(), std::pair(std::string("breakpoint"), Frames{src + "/main.asm"}));
    ask("continue", {{"threadId", 1}});
    EXPECT_EQ(stop_frames(), std::pair(std::string("breakpoint"), Frames{src + "/lib.asm", src + "/main.asm"}));
    EXPECT_EQ(ask("evaluate", {{"expression", "scratch"}})["body"].value("memoryReference", ""), "0x023");
    ask("continue", {{"threadId", 1}});
    EXPECT_EQ(stop_frames(), std::pair(std::string("breakpoint"), Frames{src + "/defs.inc"}));
    ask("disconnect");
  }
}

// A relocatable project's local labels and registers, from the COFF file gplink -c wrote beside
// its .cod (which names only the global ones).
TEST_F(RunControl, ARelocatableProjectsLocalNamesAreKnown) {
  ASSERT_TRUE(ask("disconnect").value("success", false));
  adapter_ = std::make_unique<dap::Adapter>(out_);
  ask("initialize");
  ASSERT_TRUE(ask("attach", {{"cod", (dir_ / "rel.cod").string()}, {"port", port_}, {"stopOnEntry", true}}).value("success", false));
  ask("configurationDone");
  ASSERT_EQ(stopped(), "entry");
  const json scopes = ask("scopes", {{"frameId", 1}});
  int program = 0;
  for (const json& scope : scopes["body"]["scopes"])
    if (scope["name"] == "Program") program = scope["variablesReference"];
  std::set<std::string> names;
  const json vars = ask("variables", {{"variablesReference", program}});
  for (const json& v : vars["body"]["variables"]) names.insert(v["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"value", "spare", "scratch"})) << vars.dump();
  const std::string again = ask("evaluate", {{"expression", "again"}})["body"].value("result", "");
  EXPECT_NE(again.find(" (line 15)"), std::string::npos) << again;  // the label's line, main.asm's call
  ask("disconnect", {{"suspendDebuggee", true}});
}

// A register declared with equ is a register (flags, bsf'd by add_two), a typed "010" is ten,
// and the placeholders before address 0 are not address 0.
TEST_F(RunControl, NamesAndNumbersAreTheProgramsOwn) {
  const json scopes = ask("scopes", {{"frameId", 1}});
  int program = 0;
  for (const json& scope : scopes["body"]["scopes"])
    if (scope["name"] == "Program") program = scope["variablesReference"];
  ASSERT_NE(program, 0);
  std::set<std::string> names;
  const json vars = ask("variables", {{"variablesReference", program}});
  for (const json& v : vars["body"]["variables"]) names.insert(v["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"counter", "total", "flags"})) << vars.dump();
  const json hover = ask("evaluate", {{"expression", "flags"}, {"context", "hover"}});
  EXPECT_EQ(hover["body"].value("memoryReference", ""), "0x072") << hover.dump();
  EXPECT_EQ(ask("evaluate", {{"expression", "LIMIT"}})["body"].value("result", ""), "0x05");

  ASSERT_TRUE(ask("setVariable", {{"variablesReference", program}, {"name", "counter"}, {"value", "010"}}).value("success", false));
  EXPECT_EQ(ask("evaluate", {{"expression", "counter"}})["body"].value("result", ""), "0x0a (10)");

  const json dis = ask("disassemble", {{"memoryReference", "0x0"}, {"instructionOffset", -2}, {"instructionCount", 3}});
  std::vector<std::string> addresses;
  for (const json& i : dis["body"]["instructions"]) addresses.push_back(i["address"]);
  EXPECT_EQ(addresses, (std::vector<std::string>{"0xfffe", "0xffff", "0x0000"}));
}

}  // namespace
