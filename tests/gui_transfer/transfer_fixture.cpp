#include "transfer_fixture.h"

#include <algorithm>

#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QProgressBar>

#include "res/templates.h"

namespace gui_transfer {

QByteArray firmware_bytes(size_t length, uint32_t seed) {
  return QByteArray::fromStdString(test_support::firmware_bytes(length, seed));
}

QByteArray word_bytes(const std::vector<uint16_t>& words) { return QByteArray::fromStdString(test_support::word_bytes(words)); }

void write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // A failed ASSERT leaves only this function: the failure is recorded, but the caller runs on.
  // The file is closed, and so flushed, when `file` goes out of scope.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

std::vector<QJsonObject> Trace::calls(const char* op) const {
  std::vector<QJsonObject> found;
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return found;
  while (!file.atEnd()) {
    // A line that is no JSON object becomes an empty object, whose "op" is the empty string, so it
    // matches no named call.
    const QJsonObject object = QJsonDocument::fromJson(file.readLine()).object();
    if (object.value("op").toString() == QLatin1String(op)) found.push_back(object);
  }
  return found;
}

std::vector<std::string> Trace::writes() const {
  std::vector<std::string> found;
  for (const QJsonObject& call : calls("QEN_WRITE")) found.push_back(call.value("bytes").toString().toStdString());
  return found;
}

QByteArray Trace::piece_bytes(size_t first, size_t count) const {
  const std::vector<QJsonObject> all = pieces();
  QByteArray bytes;
  // The range is cut at the last piece: with 4 pieces, first 2 and count 3 give pieces 2 and 3.
  for (size_t i = first; i < first + count && i < all.size(); ++i)
    bytes += QByteArray::fromHex(all[i].value("bytes").toString().toLatin1());
  return bytes;
}

size_t Trace::pieces_taken() const {
  const std::vector<QJsonObject> all = pieces();
  // toInt() gives 0 for a missing "result" too, so such a piece counts as taken.
  return size_t(std::count_if(all.begin(), all.end(), [](const QJsonObject& call) { return call.value("result").toInt() == 0; }));
}

std::vector<QJsonObject> Trace::iaps(int code) const {
  std::vector<QJsonObject> found;
  for (const QJsonObject& call : calls("QEN_IAP"))
    if (call.value("code").toInt() == code) found.push_back(call);
  return found;
}

std::vector<int> Trace::report_codes() const {
  std::vector<int> codes;
  for (const QJsonObject& report : calls("REPORT"))
    if (report.value("kind").toInt() == 19) codes.push_back(report.value("code").toInt());
  return codes;
}

void TransferTest::start(StartOptions options, Widgets widgets) {
  WindowTest::start(options, widgets);
  // Saved before it is replaced, so that a test can still call the window's own confirmation. The
  // replacement reads answer_ at each question, so a test may change it between two transfers.
  own_confirm_ = window_->confirm;
  window_->confirm = [this](const std::string& question) {
    questions << QString::fromStdString(question);
    return answer_;
  };
}

bool TransferTest::burned() const {
  const std::vector<std::string> writes = trace().writes();
  // The first two hex digits are the first command byte; the trace writes them in lower case,
  // hence "1a".
  return std::any_of(writes.begin(), writes.end(), [](const std::string& w) { return w.starts_with("19") || w.starts_with("1a"); });
}

void TransferTest::start_with_emulator(const std::string& scenario, programming::Timing timing, Widgets widgets) {
  StartOptions options;
  options.virtual_emulator = true;
  options.emu_trace = spath("emu-trace.jsonl");
  options.timing = timing;
  // The scenario file must exist before start() is given its path. An empty text writes no file
  // and leaves options.scenario at its default.
  if (!scenario.empty()) {
    write_file(path("scenario.ini"), QByteArray::fromStdString(scenario));
    options.scenario = spath("scenario.ini");
  }
  start(options, widgets);
  ASSERT_TRUE(window_->link_state().link_active) << log();
  // The connection's last report: the chip initialised, or no chip in the socket.
  ASSERT_TRUE(platform::wait_serving_events(
      [&] {
        // Either text ends the wait, so scenarios without a chip start too. Without the wait a
        // late connection report could land after a test's mark() and be taken for part of the
        // transfer.
        const std::string text = log();
        return text.find("芯片初始化成功！") != std::string::npos || text.find("芯片初始化错误！") != std::string::npos;
      },
      5000))
      << log();
}

void TransferTest::choose_hex(const Place& place, uint32_t seed, const QString& name) {
  write_file(path(name), QByteArray::fromStdString(hex_text(program_words(seed, place.otp_size), place.config)));
  window_->choose_file(spath(name));
}

void TransferTest::run(unsigned message) {
  window_->window().send(message);
  ASSERT_TRUE(wait_idle()) << log();
}

bool TransferTest::wait_idle(int timeout_ms) {
  return platform::wait_serving_events([&] { return !window_->transfers().busy(); }, timeout_ms);
}

void TransferTest::expect_failed_end(const std::vector<const char*>& lines, bool timed_out) {
  const std::string text = since_mark();
  size_t at = 0;
  for (const char* line : lines) {
    // `at` carries the last match forward, so a line that occurs only before its predecessor fails
    // the check.
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(count(text, "等待仿真器应答超时"), timed_out ? 1 : 0) << text;
  EXPECT_EQ(count(text, "下载完毕!"), 0) << text;
  EXPECT_TRUE(window_->transfers().write_thread());
}

bool TransferTest::download_buttons_enabled() { return window_actions::download_buttons_enabled(*window_); }

bool TransferTest::firmware_buttons_enabled() { return window_actions::firmware_buttons_enabled(*window_); }

QString TransferTest::cksum_label() { return QString::fromStdString(window_->dialog().text(res::IDC_CKSUM)); }

int TransferTest::progress() { return platform::inspect(window_->dialog()).progress(res::IDC_PROGRESS); }

bool DebuggerClient::connect(uint16_t port) {
  // connectToHost returns at once; the state changes while events are served, which also lets the
  // window accept the connection.
  socket_.connectToHost(QHostAddress::LocalHost, port);
  return platform::wait_serving_events([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 3000);
}

void DebuggerClient::send(const QByteArray& bytes) { socket_.write(bytes); }

QByteArray DebuggerClient::receive(qsizetype expected, int timeout_ms, int settle_ms) {
  QByteArray answer;
  platform::wait_serving_events(
      [&] {
        answer += socket_.readAll();
        return answer.size() >= expected;
      },
      timeout_ms);
  // This predicate is never true, so the wait lasts the whole settle_ms. The answer may therefore
  // be longer than `expected`, or shorter after a time-out; the caller compares it.
  platform::wait_serving_events(
      [&] {
        answer += socket_.readAll();
        return false;
      },
      settle_ms);
  return answer;
}

QByteArray DebuggerClient::header(uint8_t code, uint8_t space, uint32_t address, uint32_t length) {
  // Twelve bytes, of which 2 and 3 stay zero; address in 4..7, length in 8..11. Address 0x1800
  // becomes 00 18 00 00.
  QByteArray h(12, '\0');
  h[0] = char(code);
  h[1] = char(space);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = char(address >> (8 * i));
    h[8 + i] = char(length >> (8 * i));
  }
  return h;
}

int count(const std::string& haystack, const std::string& text) {
  int n = 0;
  // Continues behind each match, so matches do not overlap: "aa" occurs twice in "aaaa". The text
  // must not be empty, or the search would stay in one place.
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace gui_transfer
