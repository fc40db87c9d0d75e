// Every tool's conventions, run as processes: --help and --version, usage errors that name the
// option, the exit codes that tell usage (2), input (3), device (4) and time-out (5) apart, and
// JSON whose numbers are numbers and whose schema is versioned; a fault of the tool's own (6).

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

#include "cli.h"
#include "tool_process.h"

namespace {

using namespace tool_test;
namespace fs = std::filesystem;


class ToolRuns : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/vuv-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    write_file(dir_ / "good.hex", hex_text({0x3FFF, 0x3BFF, 0x3FFF}));
    // Line 3 has a wrong checksum, line 2 of the other file is cut short.
    std::string text = hex_text({0x3FFF, 0x3BFF, 0x3FFF});
    const size_t third = text.find(":", text.find(":", text.find(":") + 1) + 1);
    const size_t end = text.find("\r\n", third);
    text[end - 1] = text[end - 1] == '0' ? '1' : '0';
    write_file(dir_ / "checksum.hex", text);
    std::string cut = hex_text({0x3FFF, 0x3BFF, 0x3FFF});
    cut.erase(cut.find("\r\n") + 2 + 9, 8);
    write_file(dir_ / "cut.hex", cut);
    write_file(dir_ / "no-position.hex", hex_text({0x3FFF, 0x0000, 0x1F00}));
    write_file(dir_ / "bad.ini", "[chip]\nmode = 3K\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  ToolRun run(std::vector<std::string> args) {
    for (std::string& a : args)
      if (a.starts_with("@")) a = (dir_ / a.substr(1)).string();
    Child child;
    ToolRun r;
    if (!child.start(args, {"XDG_RUNTIME_DIR=" + (dir_ / "run").string()}, dir_ / "out", dir_ / "err")) return r;
    r.status = child.wait_exit(60s).value_or(-1);
    r.out = read_file(dir_ / "out");
    r.err = read_file(dir_ / "err");
    return r;
  }

  fs::path dir_;
};

constexpr const char* TOOLS[][2] = {
    {VUV_DBG_PROGRAM, "vuv-dbg"},
    {VUV_IMAGE_PROGRAM, "vuv-image"},
    {VUV_EMU_PROGRAM, "vuv-emu"},
    {VUV_BURN_PROGRAM, "vuv-burn"},
};

TEST_F(ToolRuns, EveryToolHasHelpVersionAndNamesAnUnknownOption) {
  for (const auto& [program, name] : TOOLS) {
    SCOPED_TRACE(name);
    const ToolRun version = run({program, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(name) + " " + VUV_VERSION_TEXT + " (" + VUV_PACKAGE_VERSION + ")\n");
    const ToolRun help = run({program, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + name, 0), 0u) << help.out;
    const ToolRun unknown = run({program, "--foo", "x"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.rfind(std::string(name) + ": unknown option --foo\n", 0), 0u) << unknown.err;
    EXPECT_EQ(unknown.err.find("usage:"), std::string::npos) << "a usage error names the fault, not the whole usage";
  }
}

TEST_F(ToolRuns, VuvGivesTheSameVersionAsTheTools) {
  const ToolRun version = run({VUV_PROGRAM, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vuv ") + VUV_VERSION_TEXT + " (" + VUV_PACKAGE_VERSION + ")\n");
}

TEST_F(ToolRuns, ExitStatusTellsUsageInputDeviceAndTimeOutApart) {
  // Something that accepts connections and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent_port = std::to_string(ntohs(address.sin_port));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // the start of stderr's first line after "<tool>: "
  } cases[] = {
      {{VUV_DBG_PROGRAM, "--port"}, 2, "--port needs a value"},
      {{VUV_DBG_PROGRAM, "--port", "0", "identify"}, 2, "--port: bad port '0'"},
      {{VUV_DBG_PROGRAM, "identify", "bogus"}, 2, "unknown command 'bogus'"},
      {{VUV_DBG_PROGRAM, "write", "prog", "@missing.hex"}, 3, "cannot load"},
      {{VUV_DBG_PROGRAM, "write", "prog", "@cut.hex"}, 3, "cannot load"},
      {{VUV_DBG_PROGRAM, "--port", std::to_string(free_port()), "identify"}, 1, "cannot connect"},
      {{VUV_DBG_PROGRAM, "--port", silent_port, "--timeout", "0.3", "identify"}, 5, "identify: no answer within"},
      {{VUV_IMAGE_PROGRAM}, 2, "no FILE"},
      {{VUV_IMAGE_PROGRAM, "@good.hex", "@good.hex"}, 2, "one FILE only"},
      {{VUV_IMAGE_PROGRAM, "@good.hex"}, 0, nullptr},
      {{VUV_IMAGE_PROGRAM, "@missing.hex"}, 3, "/"},
      {{VUV_IMAGE_PROGRAM, "@cut.hex"}, 3, "/"},
      {{VUV_IMAGE_PROGRAM, "@checksum.hex"}, 3, "/"},
      {{VUV_IMAGE_PROGRAM, "@no-position.hex"}, 3, "/"},
      {{VUV_EMU_PROGRAM, "--trace"}, 2, "--trace needs a value"},
      {{VUV_EMU_PROGRAM, "@bad.ini"}, 3, "/"},
      {{VUV_EMU_PROGRAM, "--trace", "@fifo"}, 2, "--trace /"},
      {{VUV_EMU_PROGRAM, "--trace", "/dev/full"}, 2, "--trace /dev/full: not a regular file"},
      {{VUV_EMU_PROGRAM, "--trace", "@run"}, 2, "--trace /"},
      {{VUV_EMU_PROGRAM, "--name", "-dash"}, 2, "--name -dash: must not start with '-'"},
      {{VUV_BURN_PROGRAM}, 2, "no FILE"},
      {{VUV_BURN_PROGRAM, "@good.hex", "--device"}, 2, "--device needs a value"},
      {{VUV_BURN_PROGRAM, "@cut.hex"}, 3, "/"},
      {{VUV_BURN_PROGRAM, "@checksum.hex"}, 3, "/"},
      {{VUV_BURN_PROGRAM, "@no-position.hex"}, 3, "/"},
      {{VUV_BURN_PROGRAM, "@good.hex"}, 4, "no emulator found"},
      {{VUV_BURN_PROGRAM, "@good.hex", "--device", "emu7"}, 4, "no emulator named 'emu7'"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + "\n" + r.err);
    EXPECT_EQ(r.status, c.status);
    if (!c.err) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    const std::string tool = fs::path(c.args[0]).filename().string() + ": ";
    EXPECT_EQ(r.err.rfind(tool + c.err, 0), 0u);
  }
  ::close(silent);
}

// The input faults name the file and the HEX line, and say what is wrong there.
TEST_F(ToolRuns, FileFaultsNameTheLine) {
  const ToolRun cut = run({VUV_IMAGE_PROGRAM, "@cut.hex"});
  EXPECT_NE(cut.err.find("cut.hex:2: "), std::string::npos) << cut.err;
  const ToolRun sum = run({VUV_IMAGE_PROGRAM, "@checksum.hex"});
  EXPECT_NE(sum.err.find("checksum.hex:3: wrong record checksum"), std::string::npos) << sum.err;
  const ToolRun burn = run({VUV_BURN_PROGRAM, "@checksum.hex"});
  EXPECT_NE(burn.err.find("checksum.hex:3: wrong record checksum"), std::string::npos) << burn.err;
}

QJsonObject json_of(const std::string& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return doc.object();
}

// No value a script reads is a hex string or sits under a control number, and no line carries a
// time stamp.
void expect_plain_json(const std::string& text) {
  EXPECT_EQ(text.find("\"0x"), std::string::npos) << text;
  EXPECT_EQ(text.find("control"), std::string::npos) << text;
  for (size_t at = 0; (at = text.find(':', at + 1)) != std::string::npos && at + 3 < text.size();)
    EXPECT_FALSE(at >= 3 && text[at - 3] == '"' && std::isdigit(text[at - 2]) && std::isdigit(text[at + 1]) &&
                 text[at + 3] == ':')
        << "time stamp at " << at << ": " << text.substr(at - 3, 12);
}

TEST_F(ToolRuns, JsonCarriesTheSchemaAndNumbersAsNumbers) {
  const ToolRun image = run({VUV_IMAGE_PROGRAM, "@good.hex", "--json"});
  EXPECT_EQ(image.status, 0);
  const QJsonObject i = json_of(image.out);
  EXPECT_EQ(i["schema"].toInt(), 1);
  EXPECT_EQ(i["result"].toString(), "loaded");
  EXPECT_EQ(i["mode"].toString(), "4K");
  EXPECT_EQ(i["position"].toInt(-1), 0);
  EXPECT_TRUE(i["cksum"].isDouble());
  EXPECT_EQ(i["otp_size"].toInt(), 4096);
  EXPECT_EQ(i["config_words"].toArray().size(), 3);
  EXPECT_TRUE(i["config_words"].toArray()[0].isDouble());
  EXPECT_EQ(i["info_block"].toArray().size(), 64);
  EXPECT_FALSE(i["config"].toArray().isEmpty());
  EXPECT_FALSE(i["config"].toArray()[0].toObject()["name"].toString().isEmpty());
  EXPECT_FALSE(i["log"].toArray().isEmpty());
  expect_plain_json(image.out);

  const ToolRun cut = run({VUV_IMAGE_PROGRAM, "@cut.hex", "--json"});
  EXPECT_EQ(cut.status, 3);
  const QJsonObject c = json_of(cut.out);
  EXPECT_EQ(c["result"].toString(), "malformed");
  EXPECT_EQ(c["error"].toObject()["line"].toInt(), 2);

  const ToolRun dbg = run({VUV_DBG_PROGRAM, "--json", "--port", std::to_string(free_port()), "identify"});
  EXPECT_EQ(dbg.status, 1);
  const QJsonObject d = json_of(dbg.out);
  EXPECT_EQ(d["schema"].toInt(), 1);
  EXPECT_EQ(d["result"].toString(), "no_answer");
  EXPECT_EQ(d["exit_status"].toInt(), 1);
  EXPECT_TRUE(d["answers"].isArray());
}

// A fault of the tool's own, anything its body throws, ends it with one line on stderr and a
// status of its own: never an abort, never the status of a file that does not load.
TEST(RunMain, AFaultOfTheToolsOwnEndsWithOneLineAndItsOwnStatus) {
  char name[] = "vuv-test";
  char* argv[] = {name, nullptr};
  struct Case {
    int (*body)(int, char**);
    const char* err;
  } cases[] = {
      {[](int, char**) -> int { throw std::runtime_error("first line\nsecond line"); }, "vuv-test: first line second line\n"},
      {[](int, char**) -> int { throw 42; }, "vuv-test: an unexpected fault\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cli::run_main("vuv-test", 1, argv, c.body), cli::EXIT_FAULT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

}  // namespace
