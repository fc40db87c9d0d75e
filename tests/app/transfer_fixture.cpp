/*
 * Drives the window through transfers against the virtual emulator and reads back what happened. A
 * test starts the window with its emulator, writes and chooses a hex file, then sends a message
 * and moves the manual clock over the short pauses until the transfer ends. What reached the
 * emulator is then read from its trace file, one JSON object a line, and what the user saw from
 * the log and controls. The debugger's side is played by a client whose peer lives on the test's
 * own loop, so its bytes move only while that loop runs.
 */
#include "transfer_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "res/templates.h"

namespace app_test {

// A failed ASSERT returns from this helper alone: the test is marked as failed, but its caller
// goes on.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream file(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(file) << path;
  file.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

// A file that cannot be opened reads as empty, so a trace not yet written simply has no calls.
Bytes read_file(const std::string& path) {
  std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Counts without overlap: "aa" is found twice in "aaaa". The text must not be empty, or the search
// would never advance.
int count(const std::string& haystack, const std::string& text) {
  int n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

// Reads the file again at each call, so later calls see what the emulator has added since. A
// half-written line parses to a discarded value, which is no object and is passed over.
std::vector<nlohmann::json> Trace::calls(const char* op) const {
  std::vector<nlohmann::json> found;
  std::istringstream lines(read_file(path_));
  for (std::string line; std::getline(lines, line);) {
    // The emulator may be writing the last line still.
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object() && object.value("op", "") == op) found.push_back(object);
  }
  return found;
}

std::vector<std::string> Trace::writes() const {
  std::vector<std::string> found;
  for (const nlohmann::json& call : calls("QEN_WRITE")) found.push_back(call.value("bytes", ""));
  return found;
}

// Stops at the last piece there is, so asking for more gives fewer bytes, not an error.
Bytes Trace::piece_bytes(size_t first, size_t count) const {
  const std::vector<nlohmann::json> all = pieces();
  Bytes bytes;
  for (size_t i = first; i < first + count && i < all.size(); ++i) bytes += from_hex(all[i].value("bytes", ""));
  return bytes;
}

size_t Trace::pieces_taken() const {
  const std::vector<nlohmann::json> all = pieces();
  // A call that carries no result counts as -1, hence as not taken.
  return size_t(std::count_if(all.begin(), all.end(), [](const nlohmann::json& call) { return call.value("result", -1) == 0; }));
}

std::vector<nlohmann::json> Trace::iaps(int code) const {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& call : calls("QEN_IAP"))
    if (call.value("code", -1) == code) found.push_back(call);
  return found;
}

std::vector<int> Trace::report_codes() const {
  std::vector<int> codes;
  for (const nlohmann::json& report : calls("REPORT"))
    if (report.value("kind", -1) == 19) codes.push_back(report.value("code", -1));
  return codes;
}

DebuggerClient::~DebuggerClient() { close(); }

bool DebuggerClient::connect(uint16_t port) {
  peer_ = loop_.connect(port);
  loop_.run_pending();
  return peer_->accepted();
}

void DebuggerClient::send(const Bytes& bytes) { peer_->send(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

// Waits for at least the expected bytes or for the loop to close the connection, so the answer can
// be shorter or longer: if 6 bytes have come when 4 are expected, all 6 are returned.
Bytes DebuggerClient::receive(size_t expected) {
  loop_.run_until([&] {
    const std::vector<uint8_t> more = peer_->read();
    received_.append(more.begin(), more.end());
    return received_.size() >= expected || peer_->closed_by_loop();
  });
  return rest();
}

Bytes DebuggerClient::receive_then_send(size_t expected, const Bytes& next) {
  Bytes answer;
  loop_.run_until([&] {
    const std::vector<uint8_t> more = peer_->read();
    received_.append(more.begin(), more.end());
    if (received_.size() < expected && !peer_->closed_by_loop()) return false;
    answer = std::exchange(received_, Bytes());
    // Sent from inside the condition, in the same step that sees the answer complete and before
    // the loop runs again. The buffer has been emptied first, so whatever comes later belongs to
    // the next answer.
    send(next);
    return true;
  });
  return answer;
}

Bytes DebuggerClient::rest() {
  loop_.run_pending();
  const std::vector<uint8_t> more = peer_->read();
  received_.append(more.begin(), more.end());
  return std::exchange(received_, Bytes());
}

// May be called twice, as the destructor calls it too. The loop runs once before the peer is
// dropped so that it can handle the closing.
void DebuggerClient::close() {
  if (!peer_) return;
  peer_->close();
  loop_.run_pending();
  peer_.reset();
}

// Twelve bytes: code, space, two zeros, then address and length, lowest byte first. Address 0x1234
// gives 34 12 00 00 at offsets 4 to 7.
Bytes DebuggerClient::header(uint8_t code, uint8_t space, uint32_t address, uint32_t length) {
  Bytes h(12, '\0');
  h[0] = char(code);
  h[1] = char(space);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = char(address >> (8 * i));
    h[8 + i] = char(length >> (8 * i));
  }
  return h;
}

void TransferTest::start(StartOptions options) {
  if (options.log_file.empty()) options.log_file = path("window.log");
  WindowTest::start(options);
  // The window's own confirm is kept aside before it is replaced. The replacement reads answer_
  // when asked, so a test can change its answer between questions.
  own_confirm_ = window_->confirm;
  window_->confirm = [this](const std::string& question) {
    questions.push_back(question);
    return answer_;
  };
}

bool TransferTest::burned() const {
  const std::vector<std::string> writes = trace().writes();
  // The trace's hex is compared as text, so the case of its letters matters.
  return std::any_of(writes.begin(), writes.end(), [](const std::string& w) { return w.starts_with("19") || w.starts_with("1a"); });
}

std::string TransferTest::last_write() const {
  const std::vector<std::string> writes = trace().writes();
  return writes.empty() ? std::string() : writes.back();
}

void TransferTest::start_with_emulator(const std::string& scenario, programming::Timing timing) {
  StartOptions options;
  options.virtual_emulator = true;
  options.emu_trace = path("emu-trace.jsonl");
  options.timing = timing;
  // Kept for the clock helpers, which must judge pauses and timeouts by the same timing the window
  // runs with.
  timing_ = timing;
  if (!scenario.empty()) {
    write_file(path("scenario.ini"), scenario);
    options.scenario = path("scenario.ini");
  }
  start(options);
  ASSERT_TRUE(window_->link_state().link_active) << log();
  // The connection's last report: the chip initialised, or no chip in the socket.
  wait_until([&] { return contains(log(), "芯片初始化成功！") || contains(log(), "芯片初始化错误！"); });
}

void TransferTest::choose_hex(const Place& place, uint32_t seed, const std::string& name) {
  write_file(path(name), hex_text(program_words(seed, place.otp_size), place.config));
  window_->choose_file(path(name));
}

void TransferTest::run(unsigned message) {
  window_->window().send(message);
  wait_idle();
}

// Moves the clock only to deadlines no further off than a piece pause; a longer wait, such as an
// answer timeout, is left for time_out_when. Once done is true it must stay true: the wait may end
// on it with pause_end unset, and the second check is what returns before that is read.
void TransferTest::run_through_pauses(const std::function<bool()>& done) {
  for (;;) {
    std::optional<platform::ManualClock::time_point> pause_end;
    wait_until([&] {
      if (done()) return true;
      pause_end = loop().clock().next_deadline();
      return pause_end && *pause_end - loop().clock().now() <= timing_.piece_pause;
    });
    if (done()) return;
    // Rounded up, since a remainder of 1.5 ms cut to 1 ms would leave the clock short of the
    // deadline, and the next 0.5 ms would become no step at all.
    loop().advance(std::chrono::ceil<std::chrono::milliseconds>(*pause_end - loop().clock().now()));
  }
}

void TransferTest::wait_idle() {
  run_through_pauses([&] { return !window_->transfers().busy(); });
}

void TransferTest::time_out_when(const std::function<bool()>& sent) {
  // The clock moves only once something waits on it; a wait begun after the jump would count its
  // timeout from the new time.
  wait_until([&] { return sent() && loop().clock().waiting() > 0; });
  loop().advance(std::chrono::duration_cast<std::chrono::milliseconds>(timing_.answer_timeout));
}

// Looks only at the log since the last mark, so mark before starting the transfer.
void TransferTest::expect_failed_end(const std::vector<const char*>& lines, bool timed_out) {
  // The receiver logs the emulator's answer after it has handed the sender its value, so the
  // answer's line may come just after the transfer's end.
  const auto logged_in_order = [&] {
    const std::string text = since_mark();
    size_t at = 0;
    // The search resumes at the start of the line just found, not after it, so a text listed twice
    // is satisfied by one occurrence.
    for (const char* line : lines)
      if ((at = text.find(line, at)) == std::string::npos) return false;
    return true;
  };
  wait_until(logged_in_order);
  const std::string text = since_mark();
  EXPECT_EQ(count(text, "等待仿真器应答超时"), timed_out ? 1 : 0) << text;
  EXPECT_EQ(count(text, "下载完毕!"), 0) << text;
  EXPECT_TRUE(window_->transfers().write_thread());
}

bool TransferTest::download_buttons_enabled() { return window_actions::download_buttons_enabled(*window_); }

bool TransferTest::firmware_buttons_enabled() { return window_actions::firmware_buttons_enabled(*window_); }

std::string TransferTest::cksum_label() { return window_->dialog().text(res::IDC_CKSUM); }

int TransferTest::progress() { return platform::inspect(window_->dialog()).progress(res::IDC_PROGRESS); }

void DebuggerClient::set_window(size_t bytes) { peer_->set_window(bytes); }

}  // namespace app_test
