#pragma once
// vuv-dbg: a debugger client for scripts and tests. Turns command words into debugger
// requests, sends them in order over one connection, and prints each answer.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "debug/protocol.h"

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
  bool json = false;     // one JSON object (docs/cli.md) instead of text
  bool quiet = false;    // nothing on stdout
  bool verbose = false;  // each request's bytes on stderr before it goes out
  std::vector<Request> requests;
};

struct ParseResult {
  bool ok = false;
  bool help = false;
  bool version = false;
  bool input_error = false;  // the error is a file that may not be written (EXIT_INPUT), not the usage
  std::string error;
  std::string reason_code;   // of an input error (programming/reasons.h)
  Options options;
};

// Exit codes (the same in every tool, docs/cli.md).
inline constexpr int EXIT_OK = cli::EXIT_OK;
inline constexpr int EXIT_NO_ANSWER = cli::EXIT_CONNECTION;  // closed or refused connection, bad answer
inline constexpr int EXIT_USAGE = cli::EXIT_USAGE;
inline constexpr int EXIT_INPUT = cli::EXIT_INPUT;     // `write prog FILE`: the file does not load
inline constexpr int EXIT_FAILED = cli::EXIT_DEVICE;   // the answer says the command failed (a burn that did not verify)
inline constexpr int EXIT_TIMEOUT = cli::EXIT_TIMEOUT; // no whole answer within --timeout

// Why the command failed, by the status value its acknowledgement carries (only a program write
// that downloads carries one), in the language chosen now; nullptr for a value VUV never answers
// this command with. status_reason_code gives its reason code.
const char* status_reason(const Request& request, uint32_t value);
const char* status_reason_code(const Request& request, uint32_t value);

extern const char* const usage_text;

// Parses options and commands; `write prog FILE` loads the HEX file here, so a bad file is a
// usage error reported before anything is sent.
ParseResult parse_args(const std::vector<std::string>& args);

// The lines printed for one complete answer (acknowledgements and block), with how VUV says it
// came about when it says so.
std::string describe_answer(const Request& request, const Bytes& answer,
                            const std::optional<debug::AnswerStatus>& status = std::nullopt);

// How long vuv-dbg waits for the answer to the capability query: a VUV older than the
// extension answers nothing at all.
inline constexpr double EXTENSION_PROBE_S = 1.0;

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
  // The extension (docs/debugger-protocol.md). Asks which extension codes VUV answers, waiting
  // at most bound_s: silence is an older VUV, and then no extension is used. False, with the
  // reason in `error`, only for an answer that is not one.
  bool probe_extensions(double bound_s, std::string& error);
  bool has_extension(uint8_t code) const;
  // How VUV's last answer on this connection came about, asked after the answer has come; when
  // the extension was not probed yet, probes it first. Nothing with `error` empty: this VUV does
  // not say. Nothing with `error` set: the query failed (timed_out() tells a time-out).
  std::optional<debug::AnswerStatus> answer_status(double timeout_s, std::string& error);
  // Whether the last ask ended with a complete answer that reported a failure.
  bool failed() const { return failed_; }
  // Whether the last ask ended because the answer did not come in time.
  bool timed_out() const { return timed_out_; }
  // The reason code of the last failed open or ask (programming/reasons.h).
  const std::string& reason_code() const { return reason_code_; }

private:
  // Sends an extension query and reads its answer's block (after the length); *silent tells a
  // time-out in which nothing at all came.
  bool extension_query(uint8_t code, double timeout_s, Bytes& block, std::string& error, bool* silent = nullptr);

  std::unique_ptr<Connection> connection_;
  std::optional<debug::Capabilities> extensions_;  // set once probed; empty codes: none
  bool failed_ = false;
  bool timed_out_ = false;
  std::string reason_code_;
};

// What run_requests shows: each answer as text or JSON, the error, and a waiting line on a
// terminal when an answer takes longer than a second.
class Printer {
public:
  Printer(const Options& options, std::ostream& out, std::ostream& err);
  ~Printer();
  void sending(const Request& request);
  void answer(const Request& request, const Bytes& answer, const std::optional<debug::AnswerStatus>& status = std::nullopt);
  // Ends the output with the exit status, the error (empty when done) and its reason code;
  // returns status.
  int end(int status, const std::string& error, const std::string& reason_code = "");

private:
  void stop_waiting_line();
  struct Waiting;
  const Options& options_;
  std::ostream& out_;
  std::ostream& err_;
  nlohmann::ordered_json json_answers_ = nlohmann::ordered_json::array();
  std::unique_ptr<Waiting> waiting_;
};

// Connects, sends each request and waits for its answer (at most timeout_s each), printing to
// out; errors go to err. Returns one of the exit codes above.
int run_requests(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace dbgcli
