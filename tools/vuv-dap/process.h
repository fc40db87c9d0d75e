#pragma once
// A child program the adapter starts for a session (a `vuv` with its arguments) and ends with it.

#include <optional>
#include <string>
#include <vector>

namespace dap {

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args (UTF-8) as they are, without a shell: each argument reaches the
  // program whole. Its standard output comes to this process (read_line); its input and error
  // output are thrown away, so that it never writes into the editor's protocol stream. False
  // with the reason in error.
  bool start(const std::string& program, const std::vector<std::string>& args, std::string& error);

  enum class Read { Line, Ended, TimedOut };
  // The next line the program writes on its standard output (without its line end), waiting at
  // most timeout_s; Ended once it has closed its output (it has ended, or is ending).
  Read read_line(double timeout_s, std::string& line);
  // Its exit status once it has ended, waiting at most timeout_s; on POSIX a signal that ended
  // it as the negative signal number. Nothing while it runs.
  std::optional<int> wait_exit(double timeout_s);
  // Whether it has ended by itself.
  bool exited();
  // Ends it: a terminate request (POSIX: SIGTERM, which vuv meets by finishing a burn past its
  // commit point), grace_s for it to end, then a kill; and waits for it.
  void stop(double grace_s);

private:
  std::string pending_;  // output read past the last line returned
  std::optional<int> status_;
#ifdef _WIN32
  void* handle_ = nullptr;
  void* output_ = nullptr;
#else
  int pid_ = -1;
  int output_ = -1;
#endif
};

}  // namespace dap
