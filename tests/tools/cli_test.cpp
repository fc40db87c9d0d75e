// Every tool's conventions, run as processes: --help and --version, usage errors that name the
// option, the exit codes that tell usage (2), input (3), device (4) and time-out (5) apart, and
// JSON whose numbers are numbers and whose schema is versioned; a fault of the tool's own (6).

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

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
    write_file(dir_ / "mode-2.hex", hex_text({0x3FFF, 0x3AFF, 0x3FFF}));  // OTP_MODE 2, which the chip never finishes
    write_file(dir_ / "bad.ini", "[chip]\nmode = 3K\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // "@name" in args is the file of that name in the test's folder.
  ToolRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    for (std::string& a : args)
      if (a.starts_with("@")) a = (dir_ / a.substr(1)).string();
    Child child;
    ToolRun r;
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    if (!child.start(args, env, dir_ / "out", dir_ / "err")) return r;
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
      {{VUV_DBG_PROGRAM, "write", "prog", "@missing.hex"}, 3, "/"},
      {{VUV_DBG_PROGRAM, "write", "prog", "@cut.hex"}, 3, "/"},
      {{VUV_DBG_PROGRAM, "write", "prog", "@checksum.hex"}, 3, "/"},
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

// vuv's output files are refused before anything starts, as a bad option is: a pipe used to
// hold vuv in its open before the window came, and a device took the log unseen.
TEST_F(ToolRuns, VuvRefusesAnOutputFileItCannotWrite) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string fifo = (dir_ / "fifo").string(), missing = (dir_ / "no-such-folder/log.txt").string();
  const struct {
    const char* option;
    std::string file;
    std::string reason;
  } cases[] = {
      {"--log-file", fifo, "not a regular file"},
      {"--log-file", "/dev/full", "not a regular file"},
      {"--emu-trace", fifo, "not a regular file"},
      {"--log-file", missing, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run({VUV_PROGRAM, c.option, c.file, "--port", "0", "--no-hid"});
    SCOPED_TRACE(std::string(c.option) + " " + c.file + "\n" + r.err);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vuv: " + std::string(c.option) + " " + c.file + ": " + c.reason + "\n"), std::string::npos);
  }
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

// What a new user met, and what each tool does instead: one row per fault, by exit status,
// stdout, stderr and the JSON read back.
TEST_F(ToolRuns, EachToolSaysWhatWentWrongWhereAScriptAndAPersonLook) {
  const std::string dir = dir_.string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;          // stdout exactly; nullptr: JSON, checked by the last two
    const char* err;          // stderr exactly, "@" standing for the test's folder
    const char* reason_code;  // the JSON's reason_code
    const char* json_error;   // the start of the JSON's error, "@" standing for the test's folder
  } cases[] = {
      // One JSON object with the error, not an empty stdout.
      {{VUV_BURN_PROGRAM, "@missing.hex", "--json"}, 3, nullptr,
       "vuv-burn: @/missing.hex: No such file or directory\nvuv-burn: nothing burned\n", "file_not_loaded",
       "@/missing.hex: No such file or directory"},
      {{VUV_BURN_PROGRAM, "@good.hex", "--json"}, 4, nullptr, "vuv-burn: no emulator found; nothing burned\n", "no_emulator",
       "no emulator found"},
      {{VUV_DBG_PROGRAM, "--json", "write", "prog", "@cut.hex"}, 3, nullptr,
       "vuv-dbg: @/cut.hex:2: the record ends early or holds a character that is not a hex digit\n", "file_not_loaded",
       "@/cut.hex:2: "},
      // file:line: reason, as every tool says it, and nothing of the window's log.
      {{VUV_DBG_PROGRAM, "write", "prog", "@cut.hex"}, 3, "",
       "vuv-dbg: @/cut.hex:2: the record ends early or holds a character that is not a hex digit\n", nullptr, nullptr},
      // -q prints nothing but errors.
      {{VUV_IMAGE_PROGRAM, "-q", "@checksum.hex"}, 3, "", "vuv-image: @/checksum.hex:3: wrong record checksum\n", nullptr,
       nullptr},
      {{VUV_BURN_PROGRAM, "-q", "@missing.hex"}, 3, "", "vuv-burn: @/missing.hex: No such file or directory\n", nullptr, nullptr},
      // The system's reason, the path once.
      {{VUV_IMAGE_PROGRAM, "@missing.hex"}, 3, "File Open Fail @/missing.hex\nfailed: open_failed\n",
       "vuv-image: @/missing.hex: No such file or directory\n", nullptr, nullptr},
      {{VUV_IMAGE_PROGRAM, "@run"}, 3, "File Open Fail @/run\nfailed: open_failed\n", "vuv-image: @/run: Is a directory\n",
       nullptr, nullptr},
  };
  auto in_dir = [&](std::string text) {
    for (size_t at = 0; (at = text.find('@', at)) != std::string::npos; at += dir.size()) text.replace(at, 1, dir);
    return text;
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args, {"LANG=en_US.UTF-8", "LC_ALL=", "LC_MESSAGES="});
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, in_dir(c.err));
    if (c.out) {
      EXPECT_EQ(r.out, in_dir(c.out));
      continue;
    }
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["exit_status"], c.status);
    EXPECT_EQ(doc["reason_code"], c.reason_code);
    EXPECT_EQ(doc["error"].get<std::string>().rfind(in_dir(c.json_error), 0), 0u) << r.out;
  }
}

TEST_F(ToolRuns, AFileVuvRefusesGetsNoOkAndShowsNoPosition) {
  const ToolRun sum = run({VUV_IMAGE_PROGRAM, "@checksum.hex"});
  EXPECT_EQ(sum.status, 3);
  EXPECT_EQ(sum.out.find("\nok\n"), std::string::npos) << sum.out;
  EXPECT_NE(sum.out.find("\nrefused: bad_checksum\n"), std::string::npos) << sum.out;

  const ToolRun position = run({VUV_IMAGE_PROGRAM, "@no-position.hex"});
  EXPECT_EQ(position.status, 3);
  EXPECT_NE(position.out.find("\nOTP_KMOD: --\n"), std::string::npos) << position.out;
  const ToolRun json = run({VUV_IMAGE_PROGRAM, "@no-position.hex", "--json"});
  const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc["reason_code"], "no_position");
  EXPECT_FALSE(doc["burn_position_known"].get<bool>());
  bool shown = false;
  for (const auto& label : doc["config"])
    if (label["name"] == "OTP_KMOD") shown = label["value"] == "--";
  EXPECT_TRUE(shown) << json.out;

  const ToolRun good = run({VUV_IMAGE_PROGRAM, "@good.hex", "--json"});
  EXPECT_EQ(nlohmann::json::parse(good.out, nullptr, false)["reason_code"], "") << good.out;

  // A mode the chip cannot finish names no place either.
  const ToolRun mode = run({VUV_IMAGE_PROGRAM, "@mode-2.hex"});
  EXPECT_EQ(mode.status, 3);
  EXPECT_NE(mode.out.find("\nrefused: mode_unfinishable\n"), std::string::npos) << mode.out;
  EXPECT_EQ(mode.out.find("position"), std::string::npos) << mode.out;
  EXPECT_NE(mode.out.find("\nOTP_KMOD: --\n"), std::string::npos) << mode.out;
  const nlohmann::json mode_json = nlohmann::json::parse(run({VUV_IMAGE_PROGRAM, "@mode-2.hex", "--json"}).out, nullptr, false);
  EXPECT_FALSE(mode_json.contains("position")) << mode_json;
}

// Options stand anywhere, and whatever a tool prints under --json is JSON: one object (a line
// each for vuv-emu) with the schema and the tool's name, whether the run worked or not.
TEST_F(ToolRuns, OptionsGoAnywhereAndEveryJsonOutputParses) {
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  const Row rows[] = {
      {{VUV_BURN_PROGRAM, "--list", "--json"}, 0},
      {{VUV_BURN_PROGRAM, "--json", "--list"}, 0},
      {{VUV_BURN_PROGRAM, "@good.hex", "--json"}, 4},
      {{VUV_BURN_PROGRAM, "--json", "@missing.hex"}, 3},
      {{VUV_IMAGE_PROGRAM, "--json", "@good.hex"}, 0},
      {{VUV_IMAGE_PROGRAM, "@checksum.hex", "--json"}, 3},
      {{VUV_DBG_PROGRAM, "identify", "--json", "--port", "1"}, 1},
      {{VUV_DBG_PROGRAM, "--json", "write", "prog", "@missing.hex"}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const ToolRun r = run(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["tool"], fs::path(row.args[0]).filename().string());
  }
  const nlohmann::json list = nlohmann::json::parse(run({VUV_BURN_PROGRAM, "--list", "--json"}).out, nullptr, false);
  EXPECT_EQ(list["emulators"], nlohmann::json::array()) << "none in this test's folder";
  // A command's own arguments stay its own, whatever they look like.
  EXPECT_EQ(run({VUV_DBG_PROGRAM, "break", "-1", "--port", "1"}).status, 2);
  const ToolRun quiet = run({VUV_DBG_PROGRAM, "identify", "-q", "--port", "1"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
}

// -q and -v together ask for two things at once; the one tool with no -v (vuv-emu, which prints
// only its serving line) shows none in its usage.
TEST_F(ToolRuns, QuietAndVerboseTogetherAreAUsageError) {
  for (const auto& [program, name] : TOOLS) {
    SCOPED_TRACE(name);
    if (std::string_view(name) == "vuv-emu") {
      EXPECT_EQ(run({program, "--help"}).out.find(" -v"), std::string::npos);
      continue;
    }
    const ToolRun r = run({program, "-q", "-v", "@good.hex"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string(name) + ": -q and -v exclude each other\nTry '" + name + " --help'.\n");
  }
}

// Without a display, an unknown option is told before anything else, and nothing starts.
TEST_F(ToolRuns, VuvNamesAnUnknownOptionBeforeAnythingElse) {
  const ToolRun r = run({VUV_PROGRAM, "--frob"}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vuv: Unknown option 'frob'.\nTry 'vuv --help'.\n");
  EXPECT_EQ(r.out, "");
}

// The reasons follow the language (the system's, or --lang); the reason codes a script reads do
// not.
TEST_F(ToolRuns, ReasonsFollowTheLanguageAndTheirCodesDoNot) {
  struct Case {
    std::vector<std::string> args;
    const char* reason_code;
    const char* english;  // in the reason under LANG=en_US.UTF-8
    const char* chinese;  // in the reason with --lang zh
  } cases[] = {
      {{VUV_BURN_PROGRAM, "@no-position.hex", "--json"}, "no_position", "select no burn position", "配置字没有选出烧录位置"},
      {{VUV_BURN_PROGRAM, "@checksum.hex", "--json"}, "bad_checksum", "wrong record checksum", "HEX记录校验和错误"},
      {{VUV_IMAGE_PROGRAM, "@no-position.hex", "--json"}, "no_position", "select no burn position", "配置字没有选出烧录位置"},
      {{VUV_DBG_PROGRAM, "--json", "write", "prog", "@checksum.hex"}, "bad_checksum", "wrong record checksum",
       "HEX记录校验和错误"},
      // The parser's own reasons, as the window shows them.
      {{VUV_BURN_PROGRAM, "@cut.hex", "--json"}, "file_not_loaded", "cut.hex:2: the record ends early", "cut.hex:2: 记录提前结束"},
      {{VUV_IMAGE_PROGRAM, "@cut.hex", "--json"}, "file_not_loaded", "cut.hex:2: the record ends early", "cut.hex:2: 记录提前结束"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> codes;
    for (const bool chinese : {false, true}) {
      std::vector<std::string> args = c.args;
      if (chinese) args.insert(args.begin() + 1, {"--lang", "zh"});
      const ToolRun r = run(args, {"LANG=en_US.UTF-8", "LC_ALL=", "LC_MESSAGES="});
      EXPECT_EQ(r.status, 3);
      const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.out;
      codes.push_back(doc["reason_code"]);
      const char* expected = chinese ? c.chinese : c.english;
      EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
      if (doc.contains("error") && doc["error"].is_string()) {  // (vuv-image's holds the line and the parser's words)
        EXPECT_NE(doc["error"].get<std::string>().find(expected), std::string::npos) << r.out;
      }
    }
    EXPECT_EQ(codes[0], c.reason_code);
    EXPECT_EQ(codes[1], c.reason_code);
  }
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
