// vuv-dbg as a process against a real vuv (offscreen, with its virtual emulator): a program
// write whose burn fails must not print "ok" nor exit 0, whatever ended the burn.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Intel HEX of a short program and the three configuration words (at byte address 0x4000),
// which choose the burn's mode and position.
std::string hex_text(const std::array<uint16_t, 3>& config) {
  auto record = [](uint16_t address, const std::vector<uint16_t>& words) {
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X00", unsigned(words.size() * 2), unsigned(address));
    std::string line = text;
    unsigned sum = unsigned(words.size() * 2) + (address >> 8) + (address & 0xFF);
    for (uint16_t w : words) {
      for (unsigned byte : {w & 0xFFu, unsigned(w) >> 8}) {
        std::snprintf(text, sizeof text, "%02X", byte);
        line += text;
        sum += byte;
      }
    }
    std::snprintf(text, sizeof text, "%02X\r\n", -sum & 0xFF);
    return line + text;
  };
  std::string hex;
  for (uint16_t at = 0; at < 64; at += 8) {
    std::vector<uint16_t> words;
    for (uint16_t i = at; i < at + 8; ++i) words.push_back(uint16_t((i * 7 + 3) & 0x3FFF));
    hex += record(uint16_t(at * 2), words);
  }
  return hex + record(0x4000, {config.begin(), config.end()}) + ":00000001FF\r\n";
}

constexpr std::array<uint16_t, 3> WHOLE_CHIP = {0x3FFF, 0x3FFF, 0x3FFF};      // 8K
constexpr std::array<uint16_t, 3> HALF_CHIP_0 = {0x3FFF, 0x3BFF, 0x3FFF};     // 4K, position 0
constexpr std::array<uint16_t, 3> QUARTER_K_1 = {0x3FFF, 0x38FF, 0x1FFF};     // 1K, position 1

// A port nothing listens on now: bound to 0, read, released.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// One child process with its output in files.
class Child {
public:
  ~Child() { stop(); }

  bool start(std::vector<std::string> args, const std::vector<std::string>& env_extra, const fs::path& out,
             const fs::path& err) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    return pid_ > 0;
  }

  // The exit status, or nothing when it is still running after `wait` (or was killed).
  std::optional<int> wait_exit(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(3s) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

struct BurnCase {
  const char* name;
  const char* scenario;
  std::array<uint16_t, 3> config;
  int exit_status;
  const char* reason;  // in the one line on stderr; nullptr for a verified burn
  int value;           // the status value the line quotes
};

void PrintTo(const BurnCase& c, std::ostream* os) { *os << c.name; }

class VuvDbgBurn : public ::testing::TestWithParam<BurnCase> {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/vuv-dbg-burn-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // vuv keeps its settings file beside the program: a link of its own keeps this test's
    // settings away from every other run.
    fs::create_directory(dir_ / "bin");
    std::error_code linked;
    fs::create_hard_link(VUV_PROGRAM, dir_ / "bin" / "vuv", linked);
    if (linked) fs::copy_file(VUV_PROGRAM, dir_ / "bin" / "vuv");
  }
  void TearDown() override {
    vuv_.stop();
    if (HasFailure()) std::fprintf(stderr, "vuv's log:\n%s\n", read_file(dir_ / "vuv.out").c_str());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts vuv with the scenario and the HEX file as emulation file; true once the emulator's
  // chip has answered the connection, so that a burn finds the link up.
  bool start_vuv(const std::string& scenario, const fs::path& hex) {
    write_file(dir_ / "scenario.ini", scenario);
    port_ = free_port();
    if (port_ == 0 ||
        !vuv_.start({(dir_ / "bin" / "vuv").string(), "--log-stdout", "--no-hid", "--port", std::to_string(port_),
                     "--virtual-emulator=" + (dir_ / "scenario.ini").string(), hex.string()},
                    {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}, dir_ / "vuv.out",
                    dir_ / "vuv.err"))
      return false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(dir_ / "vuv.out").find("芯片初始化成功！") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path dir_;
  uint16_t port_ = 0;
  Child vuv_;
};

// Each row: what the emulator does with the burn, and what vuv-dbg must say and exit with. A
// `read pc` after the write shows that a failed burn ends the call there.
TEST_P(VuvDbgBurn, ExitStatusAndOutputTellTheBurnsOutcome) {
  const BurnCase& c = GetParam();
  const fs::path hex = dir_ / "prog.hex";
  write_file(hex, hex_text(c.config));
  ASSERT_TRUE(start_vuv(c.scenario, hex)) << "vuv did not connect its emulator";

  Child dbg;
  ASSERT_TRUE(dbg.start({VUV_DBG_PROGRAM, "--port", std::to_string(port_), "--timeout", "30", "write", "prog",
                         hex.string(), "read", "pc"},
                        {}, dir_ / "dbg.out", dir_ / "dbg.err"));
  const std::optional<int> status = dbg.wait_exit(60s);
  const std::string out = read_file(dir_ / "dbg.out");
  const std::string err = read_file(dir_ / "dbg.err");
  ASSERT_TRUE(status.has_value()) << "vuv-dbg did not end";
  EXPECT_EQ(*status, c.exit_status) << out << err;
  if (c.reason) {
    EXPECT_EQ(out, "");
    const std::string head = "vuv-dbg: write prog " + hex.string() + ": failed: ";
    const std::string tail = "(answer value " + std::to_string(c.value) + "); see VUV's log\n";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(tail)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(out.rfind("write prog " + hex.string() + ": ok\nread pc: 0x0000  (", 0), 0u) << out;
    EXPECT_EQ(err, "");
  }
}

const char* const NO_VERIFY = "without a verified burn";
const char* const VERIFY_FAILED = "the chip failed verification";

INSTANTIATE_TEST_SUITE_P(
    AgainstVuv, VuvDbgBurn,
    ::testing::Values(
        BurnCase{"Verified", "", WHOLE_CHIP, 0, nullptr, 0},
        BurnCase{"PositionAlreadyBurned", "[chip]\nmode = 4K\npositions = 0\n", HALF_CHIP_0, 4, NO_VERIFY, 1},
        BurnCase{"BlankChipPositionNotZero", "", QUARTER_K_1, 4, NO_VERIFY, 1},
        BurnCase{"VerificationFailure", "[faults]\nblock.1 = 43\n", WHOLE_CHIP, 4, VERIFY_FAILED, 2},
        BurnCase{"UnplugMidBurn", "[faults]\nunplug_after_pieces = 3\n", WHOLE_CHIP, 4, NO_VERIFY, 1},
        BurnCase{"EmulatorSilentAtInformationBlock", "[faults]\ninfo = silent\n", HALF_CHIP_0, 4, NO_VERIFY, 1},
        BurnCase{"InformationBlockRefused", "[faults]\ninfo = 45\n", HALF_CHIP_0, 4, NO_VERIFY, 1},
        BurnCase{"InformationBlockVerificationFailure", "[faults]\ninfo = 47\n", HALF_CHIP_0, 4, VERIFY_FAILED, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
