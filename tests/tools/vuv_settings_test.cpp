// vuv as a process with a settings file that would block its reader or fill its memory: it
// starts, listens and says once that it uses the defaults, within a time and a memory bound,
// and leaves the file as it found it.

#include <gtest/gtest.h>

#include <functional>

#include "tool_process.h"

namespace {

using namespace tool_test;
namespace fs = std::filesystem;

// Far above vuv's own need and far below what reading a device or a huge line took.
constexpr long MEMORY_LIMIT_KB = 400 * 1024;
constexpr auto TIME_LIMIT = 20s;

// The peak resident size of a running process, in KiB; -1 when it cannot be read.
long peak_memory_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

struct SettingsCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* log_line;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class VuvSettingsFile : public WithVuv<::testing::TestWithParam<SettingsCase>> {};

TEST_P(VuvSettingsFile, StartsWithTheDefaultsAndLeavesTheFile) {
  const SettingsCase& c = GetParam();
  const fs::path settings = dir_ / "bin" / "ZUVEroz.ini";
  c.make(settings);
  const fs::file_type type = fs::symlink_status(settings).type();
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(vuv_.start({vuv_program_.string(), "--lang", "zh", "--log-stdout", "--no-hid", "--port",
                          std::to_string(port)},
                         {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}, dir_ / "vuv.out",
                         dir_ / "vuv.err"));
  bool logged = false, listening = false;
  long peak = 0;
  const auto end = std::chrono::steady_clock::now() + TIME_LIMIT;
  while (std::chrono::steady_clock::now() < end && !(logged && listening) && peak <= MEMORY_LIMIT_KB) {
    std::this_thread::sleep_for(50ms);
    peak = std::max(peak, peak_memory_kb(vuv_.pid()));
    logged = read_file(dir_ / "vuv.out").find(c.log_line) != std::string::npos;
    listening = listening || accepts(port);
  }
  peak = std::max(peak, peak_memory_kb(vuv_.pid()));
  EXPECT_TRUE(logged) << "no line \"" << c.log_line << "\" within the time limit";
  EXPECT_TRUE(listening);
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, MEMORY_LIMIT_KB);
  const std::string out = read_file(dir_ / "vuv.out");
  EXPECT_EQ(out.find(c.log_line), out.rfind(c.log_line)) << "said more than once";
  vuv_.stop();
  EXPECT_EQ(fs::symlink_status(settings).type(), type);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, VuvSettingsFile,
    ::testing::Values(
        SettingsCase{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     "设置文件不是普通文件，使用默认设置!"},
        SettingsCase{"LinkToDevZero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                     "设置文件不是普通文件，使用默认设置!"},
        SettingsCase{"Folder", [](const fs::path& p) { fs::create_directory(p); }, "设置文件不是普通文件，使用默认设置!"},
        SettingsCase{"FiftyMegabyteLine",
                     [](const fs::path& p) {
                       std::ofstream(p, std::ios::binary)
                           << "[VIDEvezi]\nFileOpenPath=" << std::string(50u << 20, 'a') << '\n';
                     },
                     "设置文件超过1048576字节，使用默认设置!"}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

}  // namespace
