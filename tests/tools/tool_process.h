#pragma once
// Running the tools as processes in tests: a child with its output in files, HEX files of a
// short program, free ports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace tool_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One Intel HEX data record of little-endian words at a byte address.
inline std::string hex_record(uint16_t address, const std::vector<uint16_t>& words) {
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
}

// The short program's word at a word address.
inline uint16_t program_word(unsigned address) { return uint16_t((address * 7 + 3) & 0x3FFF); }

// Intel HEX of a short program (64 words from each word address in `starts`) and the three
// configuration words (at byte address 0x4000), which choose the burn's mode and position.
inline std::string hex_text(const std::array<uint16_t, 3>& config, const std::vector<uint16_t>& starts = {0}) {
  std::string hex;
  for (uint16_t start : starts)
    for (uint16_t at = start; at < start + 64; at += 8) {
      std::vector<uint16_t> words;
      for (uint16_t i = at; i < at + 8; ++i) words.push_back(program_word(i));
      hex += hex_record(uint16_t(at * 2), words);
    }
  return hex + hex_record(0x4000, {config.begin(), config.end()}) + ":00000001FF\r\n";
}

constexpr std::array<uint16_t, 3> WHOLE_CHIP = {0x3FFF, 0x3FFF, 0x3FFF};      // 8K
constexpr std::array<uint16_t, 3> HALF_CHIP_0 = {0x3FFF, 0x3BFF, 0x3FFF};     // 4K, position 0
constexpr std::array<uint16_t, 3> QUARTER_K_1 = {0x3FFF, 0x38FF, 0x1FFF};     // 1K, position 1

// A new folder under /tmp for one test, with a private "run" folder for XDG_RUNTIME_DIR.
inline fs::path make_test_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  const fs::path dir = pattern;
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  return dir;
}

// vuv keeps its settings file beside the program: a link of its own in dir/bin keeps a test's
// settings away from every other run. Returns the program's path.
inline fs::path place_vuv(const fs::path& dir, const fs::path& program) {
  fs::create_directory(dir / "bin");
  std::error_code linked;
  fs::create_hard_link(program, dir / "bin" / "vuv", linked);
  if (linked) fs::copy_file(program, dir / "bin" / "vuv");
  return dir / "bin" / "vuv";
}

// A port nothing listens on now: bound to 0, read, released.
inline uint16_t free_port() {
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

// A finished tool: its exit status (-1 when it did not end) and what it printed.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// One child process with its output in files.
class Child {
public:
  ~Child() { stop(); }

  // stdin is /dev/null unless `in` names another file (a terminal's, for example).
  bool start(std::vector<std::string> args, const std::vector<std::string>& env_extra, const fs::path& out,
             const fs::path& err, const fs::path& in = "/dev/null") {
    // A variable given in env_extra replaces the inherited one.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('=') + 1);
      if (std::none_of(env_extra.begin(), env_extra.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
        env.push_back(var);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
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

  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  pid_t pid() const { return pid_; }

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

// A test (Base: a gtest fixture) with a folder of its own holding its own vuv, both gone at the
// end; vuv's log is shown when the test failed.
template <class Base>
class WithVuv : public Base {
protected:
  void SetUp() override {
    dir_ = make_test_dir("vuv-test");
    ASSERT_FALSE(dir_.empty());
    vuv_program_ = place_vuv(dir_, VUV_PROGRAM);
  }
  void TearDown() override {
    vuv_.stop();
    if (this->HasFailure()) std::fprintf(stderr, "vuv's log:\n%s\n", read_file(dir_ / "vuv.out").c_str());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_, vuv_program_;
  Child vuv_;
};

}  // namespace tool_test
