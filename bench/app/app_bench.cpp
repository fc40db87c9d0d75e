// The application as a user runs it: the real vuv program (offscreen) connected to a real
// vuv-emu process, both in a runtime folder of the bench's own.
//  1. CPU of the connected, idle vuv process over a span (utime + stime from /proc/PID/stat),
//     as a share of one core; floors measured in the same span: a vuv with no emulator, and
//     a sleep process.
//  2. Time from SIGKILL of vuv-emu to the line "USB设备已关闭!" on vuv's stdout, over several
//     kills (vuv-emu started again in between, which vuv sees as an arrival and connects to);
//     floor: SIGKILL to the process being reaped, the soonest anything can know.
// Run as: bench_app [seconds=10] [kills=10]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "table.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double CPU_GOAL_PERCENT = 1.0;
constexpr double REMOVAL_GOAL_MS = 200.0;
constexpr int START_TIMEOUT_MS = 10000;

// A child process with its stdout on a pipe that the bench reads line by line.
class Child {
public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(SIGKILL); }

  bool spawn(std::vector<std::string> args, const std::vector<std::string>& env_overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const bool overridden = std::any_of(env_overrides.begin(), env_overrides.end(), [&](const std::string& o) {
        return entry.rfind(o.substr(0, o.find('=') + 1), 0) == 0;
      });
      if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), env_overrides.begin(), env_overrides.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (result != 0) {
      ::close(pipe_fds[0]);
      pid_ = -1;
      return false;
    }
    out_ = pipe_fds[0];
    buffer_.clear();
    return true;
  }

  // Reads stdout until a line holding `text`; the time it was read, or nothing on time-out or
  // end of output. Lines before it are passed over.
  std::optional<Clock::time_point> wait_line(const std::string& text, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        const bool found = buffer_.substr(0, end).find(text) != std::string::npos;
        buffer_.erase(0, end + 1);
        if (found) return Clock::now();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (out_ < 0 || left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, size_t(n));
    }
  }

  // Sends sig and reaps the child; the time it was reaped.
  Clock::time_point stop(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    const auto reaped = Clock::now();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return reaped;
  }

  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// utime + stime of a process in seconds, from /proc/PID/stat (fields 14 and 15).
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 2));  // from field 3, the state
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int number = 3; number <= 15 && (fields >> field); ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string make_runtime_dir(const std::string& parent, const char* name) {
  const std::string dir = parent + "/" + name;
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

bool start_emu(Child& emu, const std::string& runtime) {
  return emu.spawn({VUV_EMU_PROGRAM, "--name", "bench"}, {"XDG_RUNTIME_DIR=" + runtime}) &&
         emu.wait_line("vuv-emu: device bench on", START_TIMEOUT_MS);
}

bool start_vuv(Child& vuv, const std::string& runtime) {
  return vuv.spawn({VUV_PROGRAM, "-platform", "offscreen", "--lang", "zh", "--log-stdout", "--no-hid", "--port", "0"},
                   {"XDG_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=offscreen"});
}

// The connection is complete once the receiver has logged the emulator's answer.
bool wait_connected(Child& vuv) {
  return vuv.wait_line("USB设备已打开!", START_TIMEOUT_MS) && vuv.wait_line("芯片初始化成功", START_TIMEOUT_MS);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int fail(const char* what) {
  std::fprintf(stderr, "bench_app: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int kills = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  char base_template[] = "/tmp/vuv-app-bench-XXXXXX";
  if (!::mkdtemp(base_template)) return fail("cannot make a temporary folder");
  const std::string base = base_template;
  const std::string connected_runtime = make_runtime_dir(base, "connected");
  const std::string empty_runtime = make_runtime_dir(base, "empty");
  int status = 0;
  {
    Child emu, vuv, lone_vuv, sleeper;
    if (!start_emu(emu, connected_runtime)) return fail("vuv-emu did not start");
    if (!start_vuv(vuv, connected_runtime) || !wait_connected(vuv)) return fail("vuv did not connect to vuv-emu");
    if (!start_vuv(lone_vuv, empty_runtime) || !lone_vuv.wait_line("共找到0个设备!", START_TIMEOUT_MS))
      return fail("vuv without an emulator did not start");
    if (!sleeper.spawn({"/bin/sleep", std::to_string(seconds + 5)}, {})) return fail("sleep did not start");

    // 1. Idle CPU: all three measured over the same span.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past start-up work
    const std::vector<pid_t> pids = {vuv.pid(), lone_vuv.pid(), sleeper.pid(), emu.pid()};
    std::vector<double> before;
    for (pid_t pid : pids) before.push_back(cpu_seconds(pid).value_or(0));
    const auto span_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double span = std::chrono::duration<double>(Clock::now() - span_start).count();
    std::vector<double> percent;
    for (size_t i = 0; i < pids.size(); ++i)
      percent.push_back(100.0 * (cpu_seconds(pids[i]).value_or(0) - before[i]) / span);
    const double tick_percent = 100.0 / double(::sysconf(_SC_CLK_TCK)) / span;
    std::printf("idle CPU of connected vuv over %.1f s: %.2f %% of one core (resolution %.2f %%)\n", span, percent[0],
                tick_percent);
    std::printf("  floor, same span: vuv without emulator %.2f %%, sleep %.2f %%", percent[1], percent[2]);
    if (percent[1] > 0) std::printf("; ratio to vuv without emulator %.1fx\n", percent[0] / percent[1]);
    else std::printf("; ratio n/a (floor below the resolution)\n");
    std::printf("  (vuv-emu serving it: %.2f %%)\n", percent[3]);
    std::printf("  goal: under %.0f %%: %s\n", CPU_GOAL_PERCENT, verdict(percent[0] < CPU_GOAL_PERCENT));
    bench::row("idle CPU of vuv connected to vuv-emu", bench::text("%.2f %% of a core", percent[0]),
               bench::text("vuv without emulator %.2f %%", percent[1]), percent[1] > 0 ? percent[0] / percent[1] : 0,
               "< 1 %", percent[0] < CPU_GOAL_PERCENT);
    sleeper.stop(SIGKILL);
    lone_vuv.stop(SIGTERM);

    // 2. Removal: SIGKILL of vuv-emu to vuv's closing line.
    std::vector<double> removal, floor;
    for (int k = 0; k < kills; ++k) {
      // Kills land at different points of vuv's 100 ms socket watch.
      std::this_thread::sleep_for(std::chrono::milliseconds(250 + (k * 37) % 100));
      const auto killed = Clock::now();
      const auto reaped = emu.stop(SIGKILL);
      const std::optional<Clock::time_point> closed = vuv.wait_line("USB设备已关闭!", START_TIMEOUT_MS);
      if (!closed) return fail("vuv did not log the removal");
      removal.push_back(ms(*closed - killed));
      floor.push_back(ms(reaped - killed));
      if (k + 1 < kills && (!start_emu(emu, connected_runtime) || !wait_connected(vuv)))
        return fail("vuv did not connect to vuv-emu again");
    }
    std::sort(removal.begin(), removal.end());
    std::sort(floor.begin(), floor.end());
    const double median = removal[removal.size() / 2];
    const double worst = removal.back();
    const double floor_median = floor[floor.size() / 2];
    std::printf("removal, SIGKILL of vuv-emu to \"USB设备已关闭!\" (%d kills): median %.1f ms, min %.1f ms, max %.1f ms\n",
                kills, median, removal.front(), worst);
    std::printf("  floor, same kills: SIGKILL to process reaped, median %.2f ms; ratio %.0fx\n", floor_median,
                floor_median > 0 ? median / floor_median : 0.0);
    std::printf("  goal: within %.0f ms: %s (worst case)\n", REMOVAL_GOAL_MS, verdict(worst <= REMOVAL_GOAL_MS));
    bench::row("vuv-emu killed to \"USB设备已关闭!\" (worst)", bench::text("%.0f ms", worst),
               bench::text("process reaped %.2f ms", floor_median), floor_median > 0 ? worst / floor_median : 0,
               "<= 200 ms", worst <= REMOVAL_GOAL_MS);
    vuv.stop(SIGTERM);
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return status;
}
