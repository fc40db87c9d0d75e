// vuv-dap as the editor starts it (a process on stdin and stdout) with the vuv it starts or a
// VUV it connects to: what it connects to, what it passes on, and that it ends.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include <poll.h>

#include <atomic>
#include <mutex>

#include "programs.h"
#include "tool_process.h"

namespace {

using namespace tool_test;
using nlohmann::json;

// The requests, framed, as an editor writes them.
std::string frames(const std::vector<json>& requests) {
  std::string out;
  static int seq = 1;
  for (json r : requests) {
    r["seq"] = seq++;
    r["type"] = "request";
    const std::string body = r.dump();
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return out;
}

json request(const char* command, json arguments = json::object()) {
  return {{"command", command}, {"arguments", std::move(arguments)}};
}

// Every message in vuv-dap's output.
std::vector<json> messages_in(const std::string& output) {
  std::vector<json> messages;
  for (size_t at = output.find("Content-Length: "); at != std::string::npos; at = output.find("Content-Length: ", at)) {
    const size_t length = std::stoul(output.substr(at + 16));
    const size_t body = output.find("\r\n\r\n", at) + 4;
    messages.push_back(json::parse(output.substr(body, length), nullptr, false));
    at = body + length;
  }
  return messages;
}

const json* response_to(const std::vector<json>& messages, const std::string& command) {
  for (const json& m : messages)
    if (m.value("type", "") == "response" && m.value("command", "") == command) return &m;
  return nullptr;
}

std::string console_of(const std::vector<json>& messages) {
  std::string text;
  for (const json& m : messages)
    if (m.value("event", "") == "output") text += m["body"].value("output", "");
  return text;
}

// A VUV that listens on loopback and answers every command with its acknowledgement and a
// block of zeros, except a run (never acknowledged) and, when told so, a halt after the run.
class SilentRunServer {
public:
  explicit SilentRunServer(bool answer_halt) : answer_halt_(answer_halt) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentRunServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int runs() const { return runs_; }

private:
  void serve() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<std::string> pending(1);
    while (!stop_) {
      if (::poll(fds.data(), nfds_t(fds.size()), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (i == 0) {
          fds.push_back({::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
          pending.emplace_back();
          continue;
        }
        char chunk[1500];
        const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          fds[i].events = 0;  // closed by the other end: kept to the end, unread
          continue;
        }
        pending[i].append(chunk, size_t(got));
        while (pending[i].size() >= 12) answer(fds[i].fd, pending[i]);
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  void answer(int fd, std::string& pending) {
    const uint8_t code = uint8_t(pending[0]);
    const size_t length = uint8_t(pending[8]) | uint8_t(pending[9]) << 8;
    pending.erase(0, 12);
    size_t block = 0;
    if (code == 3) {
      ++runs_;
      return;
    }
    if (code == 5 && !answer_halt_ && runs_ > 0) return;
    if (code == 13) block = 4;                  // read pc
    if (code == 8) block = 12;                  // read wreg
    if (code == 7) block = length;              // read
    if (code == 1) block = 128;                 // identify
    const std::string bytes(4 + block, '\0');
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  bool answer_halt_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> runs_{0};
  std::thread thread_;
};

// A test with a folder of its own holding the gputils programs and its own vuv.
class DapProcess : public ::testing::Test {
protected:
  void SetUp() override {
    if (!dap_test::gputils_installed()) GTEST_SKIP() << "gputils (gpasm) is not installed";
    dir_ = make_test_dir("vuv-dap-test");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(dap_test::build_programs(dir_)) << read_file(dir_ / "tool.out");
    vuv_program_ = place_vuv(dir_, VUV_PROGRAM);
    env_ = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  }
  void TearDown() override {
    if (HasFailure() && !dir_.empty())
      std::fprintf(stderr, "vuv-dap's output:\n%s\n%s\n", read_file(dir_ / "dap.out").c_str(),
                   read_file(dir_ / "dap.err").c_str());
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Starts vuv-dap with its input from a pipe the test writes (send, end_input).
  void start_dap() {
    const fs::path in = dir_ / "dap.in";
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    // Opened here first (read and write, which does not wait for a reader), so that the child's
    // open does not wait for a writer while posix_spawn waits for the child.
    input_ = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    ASSERT_TRUE(dap_.start({VUV_DAP_PROGRAM, "--stdio"}, env_, dir_ / "dap.out", dir_ / "dap.err", in));
  }
  void send(const std::vector<json>& requests) {
    const std::string bytes = frames(requests);
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void end_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Its messages once it has ended (within `bound`; a failure when it still runs then).
  std::vector<json> wait_end(std::chrono::seconds bound) {
    end_input();
    EXPECT_EQ(dap_.wait_exit(bound), std::optional<int>(0)) << "vuv-dap did not end within " << bound.count() << " s";
    dap_.stop();
    fs::remove(dir_ / "dap.in");
    return messages_in(read_file(dir_ / "dap.out"));
  }
  // vuv-dap on these requests, its input ending after the last.
  std::vector<json> run_dap(const std::vector<json>& requests, std::chrono::seconds bound = 60s) {
    start_dap();
    send(requests);
    return wait_end(bound);
  }

  fs::path dir_, vuv_program_;
  std::vector<std::string> env_;
  Child dap_;
  int input_ = -1;
};

std::string appended(const fs::path& file, size_t from) {
  const std::string text = read_file(file);
  return text.size() > from ? text.substr(from) : std::string();
}

// Another VUV, with the same program as its emulation file, holds the port the launch names:
// the started vuv, which cannot listen there, ends and the launch says why; without a port it
// takes a free one. Either way only its own virtual emulator is written, and it takes no real
// one (--no-hid added).
TEST_F(DapProcess, ARehearsalBurnsOnlyTheVirtualEmulatorItStarted) {
  Child other;
  ASSERT_TRUE(other.start({vuv_program_.string(), "--lang", "zh", "--log-stdout", "--no-hid", "--virtual-emulator",
                           "--emu-trace", (dir_ / "other.trace").string(), "--port", "0", (dir_ / "loop.hex").string()},
                          env_, dir_ / "other.out", dir_ / "other.err"));
  std::optional<uint16_t> other_port;
  for (const auto end = std::chrono::steady_clock::now() + 30s; !other_port && std::chrono::steady_clock::now() < end;) {
    const std::string out = read_file(dir_ / "other.out");
    const size_t at = out.find("vuv: listening for debuggers on port ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos && out.find("芯片初始化成功！") != std::string::npos)
      other_port = uint16_t(std::stoul(out.substr(at + 37)));
    else
      std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(other_port) << read_file(dir_ / "other.out");

  struct Case {
    const char* name;
    json port;               // the launch's
    bool launched;
    const char* says;        // in the launch's answer or the console
  };
  const Case cases[] = {
      {"the other VUV's port", *other_port, false, "cannot listen for debuggers on port"},
      {"no port", nullptr, true, "burned and verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path own_trace = dir_ / (std::string(c.name) + ".trace");
    const size_t other_before = read_file(dir_ / "other.trace").size();
    json launch = {{"program", (dir_ / "loop.hex").string()}, {"burn", true}, {"stopOnEntry", true},
                   {"vuv", vuv_program_.string()}, {"vuvArgs", {"--virtual-emulator", "--emu-trace", own_trace.string()}}};
    if (!c.port.is_null()) launch["port"] = c.port;
    const std::vector<json> messages =
        run_dap({request("initialize"), request("launch", launch), request("configurationDone"), request("disconnect")});
    const json* answer = response_to(messages, "launch");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["success"], c.launched);
    const std::string said = console_of(messages) + answer->value("message", "");
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("--virtual-emulator --emu-trace " + own_trace.string() + " --no-hid --listen 127.0.0.1"),
              std::string::npos)
        << said;
    const std::string other_saw = appended(dir_ / "other.trace", other_before);
    EXPECT_EQ(other_saw.find("\"OTP_SEND\""), std::string::npos) << "the other VUV's emulator was burned";
    EXPECT_EQ(other_saw.find("\"QEN_WRITE\""), std::string::npos) << "the other VUV's emulator was driven";
    EXPECT_EQ(read_file(own_trace).find("\"OTP_SEND\"") != std::string::npos, c.launched);
    // The disconnect, sent with the launch, is answered after the burn's outcome is said.
    const auto burned = std::find_if(messages.begin(), messages.end(), [](const json& m) {
      return m.value("event", "") == "output" && m["body"].value("output", "").starts_with("burned");
    });
    const json* disconnected = response_to(messages, "disconnect");
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(burned != messages.end(), c.launched);
    if (c.launched) {
      EXPECT_LT(&*burned, disconnected);
    }
  }
  other.stop();
}

// A rehearsal of a program that says "hello" on its UART and then forgets CLRWDT: its text
// reaches the editor's console as the program's output, and the run stops at the watchdog's
// reset with that reason (the chip is burned with WDTEN and WDTPS 1:1, 18 ms).
TEST_F(DapProcess, TheTargetsUartTextIsTheProgramsOutputAndAWatchdogResetStopsTheRun) {
  dap_test::write(dir_ / "hello.asm", R"(
        processor 16f877a
        include "p16f877a.inc"
        org     0
        bsf     STATUS,RP0
        movlw   0x01            ; 8 cycles a bit
        movwf   SPBRG
        movlw   0x24            ; TXEN, BRGH
        movwf   TXSTA
        bcf     STATUS,RP0
        bsf     RCSTA,SPEN
        clrf    0x20
next    movf    0x20,W
        call    text
        iorlw   0
        btfsc   STATUS,Z
        goto    done
wait    btfss   PIR1,TXIF
        goto    wait
        movwf   TXREG
        incf    0x20,F
        goto    next
done    goto    done            ; no CLRWDT
text    addwf   PCL,F
        dt      "hello", 0x0A, 0
        org     0x2000
        dw      0x3FFF, 0x3FFF, 0x3F1F
        end
)");
  ASSERT_TRUE(dap_test::run_in(dir_, "gpasm -p 16f877a hello.asm")) << read_file(dir_ / "tool.out");
  start_dap();
  send({request("initialize"),
        request("launch", {{"program", (dir_ / "hello.hex").string()}, {"burn", true}, {"vuv", vuv_program_.string()},
                           {"vuvArgs", {"--virtual-emulator"}}}),  // as an editor's set-up gives them
        request("configurationDone")});
  const auto stopped = [&] {
    for (const json& m : messages_in(read_file(dir_ / "dap.out")))
      if (m.value("event", "") == "stopped") return true;
    return false;
  };
  for (const auto end = std::chrono::steady_clock::now() + 60s; !stopped() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  send({request("disconnect")});
  const std::vector<json> messages = wait_end(60s);
  std::string program_output;
  const json* stop = nullptr;
  for (const json& m : messages) {
    if (m.value("event", "") == "output" && m["body"].value("category", "") == "stdout")
      program_output += m["body"].value("output", "");
    if (m.value("event", "") == "stopped" && !stop) stop = &m;
  }
  EXPECT_EQ(program_output, "hello\n");
  // The session made the trace it followed, and removed it at its end.
  std::error_code ignored;
  for (const auto& left : fs::directory_iterator(dir_ / "run" / "vuv-dap", ignored))
    ADD_FAILURE() << "left behind: " << left.path();
  ASSERT_TRUE(stop) << console_of(messages);
  EXPECT_EQ((*stop)["body"].value("reason", ""), "exception");
  EXPECT_EQ((*stop)["body"].value("description", ""), "watchdog reset");
}

// Whatever names the program, the arguments vuv-dap passes on are vuv's own: a shell's -c is
// refused before anything starts.
TEST_F(DapProcess, AShellsScriptIsRefusedAndNotRun) {
  const fs::path marker = dir_ / "ran";
  const std::vector<json> messages = run_dap(
      {request("initialize"),
       request("launch", {{"program", (dir_ / "loop.hex").string()}, {"vuv", "/bin/sh"},
                          {"vuvArgs", {"-c", "touch '" + marker.string() + "'"}}}),
       request("disconnect")});
  const json* answer = response_to(messages, "launch");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["success"], false);
  EXPECT_NE(answer->value("message", "").find("'-c' is not an option vuv-dap passes to vuv"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker)) << "the shell ran the script";
}

// The program started is told its arguments, the port and, unless they name one, the editor's
// language (its locale); vuv-dap connects to the port it says it has (here a stand-in for VUV
// that the test serves), not to the one the launch would name.
TEST_F(DapProcess, ItConnectsToThePortTheStartedProgramSays) {
  SilentRunServer server(true);
  ASSERT_NE(server.port(), 0);
  const fs::path script = dir_ / "fake-vuv";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args").string() +
                         "'\necho 'Qt: a line before'\necho 'vuv: listening for debuggers on port " +
                         std::to_string(server.port()) + "'\nexec sleep 600\n");
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    json locale;
    std::vector<std::string> vuv_args;
    const char* passed;
  };
  const Case cases[] = {
      {"zh-CN", {"-virtual-emulator=s.ini", "--lang=en"}, "--virtual-emulator=s.ini\n--lang\nen\n--no-hid\n--listen\n127.0.0.1\n--port\n0\n"},
      {"en-US", {}, "--listen\n127.0.0.1\n--port\n0\n--lang\nen\n"},
      {"zh-TW", {}, "--listen\n127.0.0.1\n--port\n0\n--lang\nzh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.dump());
    const std::vector<json> messages = run_dap(
        {request("initialize", {{"locale", c.locale}}),
         request("attach", {{"cod", (dir_ / "loop.cod").string()}, {"vuv", script.string()}, {"vuvArgs", c.vuv_args},
                            {"stopOnEntry", true}}),
         request("disconnect")});
    const json* answer = response_to(messages, "attach");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["success"], true) << answer->dump();
    // A rehearsal's trace is the session's own file, which it follows and removes.
    const std::regex own_trace("\n--emu-trace\n[^\n]*/vuv-dap/emu-[0-9]+-[0-9]+\\.trace\n");
    EXPECT_EQ(std::regex_replace(read_file(dir_ / "args"), own_trace, "\n"), c.passed);
  }
}

// The editor's connection belongs to vuv-dap alone: a program it starts that held it too would
// keep the editor connected after vuv-dap has ended.
TEST_F(DapProcess, TheProgramItStartsHoldsNoneOfItsSockets) {
  SilentRunServer server(true);
  ASSERT_NE(server.port(), 0);
  const fs::path script = dir_ / "fake-vuv";
  write_file(script, "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + (dir_ / "fds").string() +
                         "'\necho 'vuv: listening for debuggers on port " + std::to_string(server.port()) +
                         "'\nexec sleep 600\n");
  fs::permissions(script, fs::perms::owner_all);
  const uint16_t port = free_port();
  ASSERT_TRUE(dap_.start({VUV_DAP_PROGRAM, "--port", std::to_string(port)}, env_, dir_ / "dap.out", dir_ / "dap.err"));
  int editor = -1;
  for (const auto end = std::chrono::steady_clock::now() + 10s; editor < 0 && std::chrono::steady_clock::now() < end;) {
    editor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(editor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(editor);
      editor = -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_GE(editor, 0) << "vuv-dap did not listen on " << port;
  const timeval bound{30, 0};  // a hang is a failure, not a stuck suite
  ::setsockopt(editor, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string bytes = frames({request("initialize"),
                                    request("attach", {{"cod", (dir_ / "loop.cod").string()}, {"vuv", script.string()}}),
                                    request("disconnect")});
  ASSERT_EQ(::send(editor, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  std::string output;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(editor, chunk, sizeof chunk, 0)) > 0;) output.append(chunk, size_t(got));
  ::close(editor);
  EXPECT_EQ(dap_.wait_exit(30s), std::optional<int>(0));
  const std::vector<json> messages = messages_in(output);
  const json* answer = response_to(messages, "attach");
  ASSERT_TRUE(answer) << output;
  EXPECT_EQ((*answer)["success"], true) << answer->dump();
  const std::string fds = read_file(dir_ / "fds");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

// A frame with a bad Content-Length, a body no header counted and a request whose command is
// a number cost only themselves: the requests after them are answered and vuv-dap ends well.
TEST_F(DapProcess, BadFramesAndRequestsLeaveTheSessionServing) {
  start_dap();
  const std::string bad = "Content-Length: twelve\r\n\r\n{\"seq\":1}{\"stray\":true}"
                          "Content-Length: 99999999999999999999999\r\n\r\n{}";
  ASSERT_EQ(::write(input_, bad.data(), bad.size()), ssize_t(bad.size()));
  send({{{"command", 5}}, request("initialize"), {{"command", nullptr}, {"arguments", {{"x", 1}}}}, request("disconnect")});
  const std::vector<json> messages = wait_end(30s);
  ASSERT_TRUE(response_to(messages, "initialize")) << read_file(dir_ / "dap.out");
  EXPECT_EQ((*response_to(messages, "initialize"))["success"], true);
  ASSERT_TRUE(response_to(messages, "disconnect"));
  size_t refused = 0;
  for (const json& m : messages) refused += m.value("type", "") == "response" && m["success"] == false;
  EXPECT_EQ(refused, 2u);
  EXPECT_NE(console_of(messages).find("bad Content-Length ' twelve'"), std::string::npos) << console_of(messages);
}

// VUV never acknowledges the run: a disconnect (VUV not answering the halt either) is answered
// and the end of the input ends vuv-dap too (VUV answering the halt), within a bound.
TEST_F(DapProcess, ItEndsWhenVuvNeverAcknowledgesTheRun) {
  struct Case {
    const char* name;
    bool answer_halt;
    bool disconnect;
  };
  const Case cases[] = {{"disconnect, no halt answered", false, true}, {"end of input, halt answered", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentRunServer server(c.answer_halt);
    ASSERT_NE(server.port(), 0);
    start_dap();
    send({request("initialize"), request("attach", {{"cod", (dir_ / "loop.cod").string()}, {"port", server.port()}}),
          request("configurationDone")});
    for (const auto end = std::chrono::steady_clock::now() + 20s; server.runs() == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server.runs(), 1);
    if (c.disconnect) send({request("disconnect")});
    const std::vector<json> messages = wait_end(30s);
    ASSERT_TRUE(response_to(messages, "attach"));
    EXPECT_EQ((*response_to(messages, "attach"))["success"], true);
    if (c.disconnect) {
      ASSERT_TRUE(response_to(messages, "disconnect"));
      EXPECT_EQ((*response_to(messages, "disconnect"))["success"], true);
      EXPECT_NE(console_of(messages).find("VUV did not end the run"), std::string::npos) << console_of(messages);
    }
  }
}

}  // namespace
