#pragma once
// A child program the adapter starts for a session (a `vuv` with its arguments) and ends with it.

#include <string>
#include <vector>

namespace dap {

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args (UTF-8), its output thrown away, so that it never writes into the
  // editor's protocol stream. False with the reason in error.
  bool start(const std::string& program, const std::vector<std::string>& args, std::string& error);
  // Whether it has ended by itself.
  bool exited();
  // Ends it (a terminate request, then a kill) and waits for it.
  void stop();

private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int pid_ = -1;
#endif
};

}  // namespace dap
