#pragma once
// The window with an in-process virtual emulator and its trace, on the test event loop: HEX
// files whose configuration words select a burn size and position, firmware files, a debugger
// on an in-memory connection, and the calls the emulator received.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator_fixture.h"
#include "program_files.h"
#include "window_test.h"

namespace app_test {

using namespace std::chrono_literals;

// Burn sizes and positions with the configuration words that select them.
using emu_test::Place;
using emu_test::P1K_1;
using emu_test::P1K_2;
using emu_test::P1K_3;
using emu_test::P2K_1;
using emu_test::P4K_0;
using emu_test::P4K_1;
using emu_test::P8K;

using test_support::Bytes;
using test_support::firmware_bytes;
using test_support::from_hex;
using test_support::hex_text;
using test_support::program_words;
using test_support::word_bytes;

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
bool contains(const std::string& haystack, const std::string& needle);
// Occurrences of text in haystack.
int count(const std::string& haystack, const std::string& text);

// The emulator's JSON Lines trace, read afresh at every call.
class Trace {
public:
  explicit Trace(std::string path) : path_(std::move(path)) {}
  std::vector<nlohmann::json> calls(const char* op) const;
  // The command bytes of every QEN_WRITE, as lower-case hex.
  std::vector<std::string> writes() const;
  std::vector<nlohmann::json> pieces() const { return calls("OTP_SEND"); }
  // How many pieces the device took (a piece that reaches an unplugged device is traced as
  // refused; whether one does depends on when the host learns of the unplug).
  size_t pieces_taken() const;
  // The bytes of the pieces [first, first + count).
  Bytes piece_bytes(size_t first, size_t count) const;
  std::vector<nlohmann::json> iaps(int code) const;
  std::vector<int> report_codes() const;

private:
  std::string path_;
};

// A debugger on the window's port, over an in-memory connection of the test loop.
class DebuggerClient {
public:
  explicit DebuggerClient(platform::TestEventLoop& loop) : loop_(loop) {}
  ~DebuggerClient();
  // Connects and waits until the window has taken the connection.
  bool connect(uint16_t port);
  void send(const Bytes& bytes);
  // Serves the loop until at least `expected` bytes have come, then runs what is pending:
  // everything received so far (a second answer already on its way shows there).
  Bytes receive(size_t expected);
  // As receive, and sends next the moment the expected bytes have come, before the window runs
  // anything more: a debugger that writes again as soon as it reads the answer.
  Bytes receive_then_send(size_t expected, const Bytes& next);
  // What has come since the last receive, after running what is pending.
  Bytes rest();
  void close();
  bool closed_by_window() const { return peer_ && peer_->closed_by_loop(); }
  // A command header: code, sub-code, address, length (little-endian).
  static Bytes header(uint8_t code, uint8_t space, uint32_t address, uint32_t length);

private:
  platform::TestEventLoop& loop_;
  std::optional<platform::TestPeer> peer_;
  Bytes received_;

public:
  // Holds at most bytes of unread answers: the window's further sends wait until it reads.
  void set_window(size_t bytes);
};

class TransferTest : public WindowTest {
protected:
  // The window's own pauses and time-out, on the loop's clock, which stands still until a test
  // moves it.
  static constexpr programming::Timing WINDOWS_OWN{};
  // The window's own time-out of an answer with no pause between pieces: the pauses take no
  // part in what most tests show, and a pause waits for the clock.
  static constexpr programming::Timing FAST{0ms, WINDOWS_OWN.answer_timeout};
  // Pieces that wait `pause` after each: on the loop's clock a pause lasts until the test moves
  // it, so a transfer can be caught between two pieces.
  static constexpr programming::Timing paused(std::chrono::milliseconds pause) { return {pause, WINDOWS_OWN.answer_timeout}; }

  // Starts the window with its confirmation answered by `answer_` and recorded in questions.
  void start(StartOptions options = {});
  // Starts the window with a virtual emulator of the scenario (its text) and waits until the
  // emulator's connection reports are logged.
  void start_with_emulator(const std::string& scenario, programming::Timing timing = FAST);
  // Writes a HEX file of the place's configuration and the seed's words and chooses it.
  void choose_hex(const Place& place, uint32_t seed, const std::string& name = "prog.hex");

  // Sends the message and waits until the transfer it started has ended.
  void run(unsigned message);
  // Serves the loop until done(), moving the clock to the end of each pause between pieces
  // that the sender waits in (never to an answer's time-out).
  void run_through_pauses(const std::function<bool()>& done);
  // Waits until the transfer has ended (its pauses passed).
  void wait_idle();
  // Lets the sender's wait for an answer time out: once sent() is true and the sender waits on
  // the loop's clock, moves the clock past the answer time-out. sent() names the step whose
  // answer never comes, so that the wait is that step's.
  void time_out_when(const std::function<bool()>& sent);
  // The log written since mark().
  void mark() { mark_ = log().size(); }
  std::string since_mark() { return log().substr(std::min(mark_, log().size())); }
  // The log as its file (--log-file) holds it: also once the window has closed.
  std::string log_file_text() const { return read_file(path("window.log")); }

  // The transfer ended without success: the lines logged since mark() in this order, the
  // time-out line only when timed_out, no success line, and write_thread still set.
  void expect_failed_end(const std::vector<const char*>& lines, bool timed_out);

  bool download_buttons_enabled();
  bool firmware_buttons_enabled();
  std::string cksum_label();
  int progress();

  Trace trace() const { return Trace(path("emu-trace.jsonl")); }
  // The last command the emulator was sent (hex), or "".
  std::string last_write() const;
  // Whether any burn command (0x19 block, 0x1A information block) reached the emulator.
  bool burned() const;

  size_t mark_ = 0;
  programming::Timing timing_ = FAST;
  bool answer_ = true;  // what the user answers every confirmation
  std::vector<std::string> questions;
  std::function<bool(const std::string&)> own_confirm_;  // the window's own, before the test's
};

}  // namespace app_test
