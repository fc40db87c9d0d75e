#pragma once
// vuv-dbg: a debugger client for scripts and tests. Turns command words into debugger
// requests, sends them in order over one connection, and prints each answer.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace dbgcli {

using Bytes = std::vector<uint8_t>;

// How an answer's block is shown.
enum class Show { Ack, Identify, Pc, Wreg, Dump, Stack };

struct Request {
  std::string label;     // the command words as given
  Bytes bytes;           // header, then the write's data
  size_t acks = 1;       // acknowledgements expected (a halt after run gets the run's too)
  size_t block = 0;      // bytes after the acknowledgements
  Show show = Show::Ack;
  uint16_t dump_base = 0;  // offset printed for the first byte of a dump
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 8000;
  double timeout_s = 3.0;
  std::vector<Request> requests;
};

struct ParseResult {
  bool ok = false;
  bool help = false;
  std::string error;
  Options options;
};

// Exit codes.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NO_ANSWER = 1;  // time-out, closed connection, refused connection, bad answer
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_FAILED = 3;     // the answer says the command failed (a burn that did not verify)

// Why the command failed, by the status value its acknowledgement carries (only a program write
// that downloads carries one); nullptr for a value VUV never answers this command with.
const char* status_reason(const Request& request, uint32_t value);

extern const char* const usage_text;

// Parses options and commands; `write prog FILE` loads the HEX file here, so a bad file is a
// usage error reported before anything is sent.
ParseResult parse_args(const std::vector<std::string>& args);

// The lines printed for one complete answer (acknowledgements and block).
std::string describe_answer(const Request& request, const Bytes& answer);

class Connection;

// One connection to the server for callers that look at the answers themselves (tests). One
// thread uses it; each ask sends one request and waits for its whole answer.
class Session {
public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False with the reason in `error`.
  bool open(const std::string& host, uint16_t port, double timeout_s, std::string& error);
  void close();
  // The request's acknowledgements and block in `answer`. False with the reason in `error`:
  // no connection, a time-out, the connection closed, no acknowledgement at the start, or an
  // acknowledgement whose status says the command failed (then failed() is true).
  bool ask(const Request& request, double timeout_s, Bytes& answer, std::string& error);
  // Whether the last ask ended with a complete answer that reported a failure.
  bool failed() const { return failed_; }

private:
  std::unique_ptr<Connection> connection_;
  bool failed_ = false;
};

// Connects, sends each request and waits for its answer (at most timeout_s each), printing to
// out; errors go to err. Returns one of the exit codes above.
int run_requests(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace dbgcli
