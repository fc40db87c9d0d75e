#pragma once
// The window with an in-process virtual emulator and its trace: HEX files whose configuration
// words select a burn size and position, firmware files, and the calls the emulator received.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator_fixture.h"
#include "program_files.h"
#include "window_fixture.h"

namespace gui_transfer {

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

using test_support::hex_text;
using test_support::program_words;
// Bytes of a firmware file, different for every seed.
QByteArray firmware_bytes(size_t length, uint32_t seed);
// Little-endian bytes of words.
QByteArray word_bytes(const std::vector<uint16_t>& words);

void write_file(const QString& path, const QByteArray& bytes);

// The emulator's JSON Lines trace, read afresh at every call.
class Trace {
public:
  explicit Trace(QString path) : path_(std::move(path)) {}
  std::vector<QJsonObject> calls(const char* op) const;
  // The command bytes of every QEN_WRITE, as lower-case hex.
  std::vector<std::string> writes() const;
  std::vector<QJsonObject> pieces() const { return calls("OTP_SEND"); }
  // How many pieces the device took (a piece that reaches an unplugged device is traced as
  // refused; whether one does depends on when the host learns of the unplug).
  size_t pieces_taken() const;
  // The bytes of the pieces [first, first + count).
  QByteArray piece_bytes(size_t first, size_t count) const;
  std::vector<QJsonObject> iaps(int code) const;
  std::vector<int> report_codes() const;

private:
  QString path_;
};

// A debugger on the window's TCP port, pumped from the test's thread.
class DebuggerClient {
public:
  bool connect(uint16_t port);
  void send(const QByteArray& bytes);
  // Bytes received until at least `expected` have come or timeout_ms passed, then whatever
  // else arrives within settle_ms (a second answer would show there).
  QByteArray receive(qsizetype expected, int timeout_ms, int settle_ms = 200);
  // A command header: code, sub-code, address, length (little-endian).
  static QByteArray header(uint8_t code, uint8_t space, uint32_t address, uint32_t length);

private:
  QTcpSocket socket_;
};

class TransferTest : public WindowTest {
protected:
  // Piece pause 0 (the pauses take no part in what these tests show) and an answer time-out
  // that a healthy emulator never meets.
  static constexpr programming::Timing FAST{0ms, 5000ms};
  // For the tests that wait for a time-out.
  static constexpr programming::Timing SHORT_TIMEOUT{0ms, 500ms};

  // Starts the window with its confirmation answered by `answer` and recorded in questions.
  void start(StartOptions options = {}, Widgets widgets = Widgets::Headless);
  // Starts the window with a virtual emulator of the scenario (its text) and waits until the
  // emulator's connection reports are logged.
  void start_with_emulator(const std::string& scenario, programming::Timing timing = FAST,
                           Widgets widgets = Widgets::Headless);
  // Writes a HEX file of the place's configuration and the seed's words and chooses it.
  void choose_hex(const Place& place, uint32_t seed, const QString& name = "prog.hex");

  // Sends the message and waits until the transfer it started has ended.
  void run(unsigned message);
  bool wait_idle(int timeout_ms = 20000);
  // The log written since mark().
  void mark() { mark_ = log().size(); }
  std::string since_mark() { return log().substr(std::min(mark_, log().size())); }

  // The transfer ended without success: the lines logged since mark() in this order, the
  // time-out line only when timed_out, no success line, and write_thread still set.
  void expect_failed_end(const std::vector<const char*>& lines, bool timed_out);

  bool download_buttons_enabled();
  bool firmware_buttons_enabled();
  QString cksum_label();
  int progress();

  Trace trace() const { return Trace(path("emu-trace.jsonl")); }
  // Whether any burn command (0x19 block, 0x1A information block) reached the emulator.
  bool burned() const;

  size_t mark_ = 0;
  bool answer_ = true;   // what the user answers every confirmation
  QStringList questions;
  std::function<bool(const std::string&)> own_confirm_;  // the window's own, before the test's
};

// Occurrences of text in haystack.
int count(const std::string& haystack, const std::string& text);

}  // namespace gui_transfer
