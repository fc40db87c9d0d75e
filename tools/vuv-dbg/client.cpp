/*
 * Turns the words of a command line into debugger requests and turns the server's answers into
 * text or JSON. parse_args walks the arguments once, handing each command to Parser, which builds
 * a Request holding the bytes to send, the size of the expected block and how to show it. Printer
 * then follows an exchange: sending before a request goes out, answer when its reply is in, end
 * once at the close. The transport itself is not touched here. Request is what ties the halves
 * together, since its acks and block fields decide how an answer is split.
 */
#include "client.h"

#include <cctype>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "debug/protocol.h"
#include "i18n/i18n.h"
#include "image/program_image.h"
#include "log/log_pane.h"
#include "programming/burn_policy.h"
#include "programming/reasons.h"

namespace dbgcli {
namespace {

using namespace debug;

bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
  // strtoul accepts a minus sign and wraps the value around, so signs are refused up front.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 0);
  // The whole text has to be consumed: "12x" stops at the x and fails. errno catches values too
  // large for unsigned long, and max the narrower limit of the caller.
  return errno == 0 && end && *end == 0 && value <= max;
}

// Hex byte pairs, optionally separated by ',' or ':' ("12ab", "12,ab", "0x12:0xab" all work).
bool parse_bytes(const std::string& text, Bytes& bytes) {
  bytes.clear();
  std::string digits;
  std::string item;
  // Checks one item between separators. Pairs have to be complete within an item, so "12,ab"
  // passes, while "1,2" fails although it has two digits in total, and "12," fails on the empty
  // item at its end.
  auto flush = [&]() -> bool {
    if (item.starts_with("0x") || item.starts_with("0X")) item.erase(0, 2);
    if (item.empty() || item.size() % 2 != 0) return false;
    digits += item;
    item.clear();
    return true;
  };
  for (char c : text) {
    if (c == ',' || c == ':') {
      if (!flush()) return false;
    } else {
      item += c;
    }
  }
  if (!flush()) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    unsigned long value = 0;
    // Tested digit by digit, because strtoul would skip a leading blank or stop early without an
    // error.
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) || !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
      return false;
    value = std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16);
    bytes.push_back(uint8_t(value));
  }
  // The length travels in a 16-bit header field, hence the upper limit; an empty write is refused.
  return !bytes.empty() && bytes.size() <= 0xFFFF;
}

// Joins the encoded header and the data into the bytes to send. block is the number of bytes
// expected after the acknowledgements, 0 for a command that gets nothing else.
Request make_request(std::string label, Header header, Show show = Show::Ack, size_t block = 0, const Bytes& data = {}) {
  Request r;
  r.label = std::move(label);
  auto head = encode_header(header);
  r.bytes.assign(head.begin(), head.end());
  r.bytes.insert(r.bytes.end(), data.begin(), data.end());
  r.show = show;
  r.block = block;
  return r;
}

// Holds a reference to the arguments, so they have to outlive it. One Parser serves the whole
// command line: at moves forward past each word taken, and sent_run carries over from one command
// to the next.
struct Parser {
  const std::vector<std::string>& args;
  size_t at = 0;
  std::string error;
  bool input_error = false;  // the error is a file that may not be written
  std::string reason_code;   // of an input error
  bool sent_run = false;

  bool more() const { return at < args.size(); }
  // Takes one word and moves on. what goes into the error text, so a missing or bad word is
  // reported by its role.
  bool next(const char* what, std::string& word) {
    if (!more()) {
      error = std::string("missing ") + what;
      return false;
    }
    word = args[at++];
    return true;
  }
  bool number(const char* what, unsigned long max, unsigned long& value) {
    std::string word;
    if (!next(what, word)) return false;
    if (!parse_number(word, max, value)) {
      error = "bad " + std::string(what) + " '" + word + "'";
      return false;
    }
    return true;
  }

  bool command(Request& r) {
    std::string word;
    // Cannot fail here, since parse_args calls command only while a word is left.
    next("command", word);
    unsigned long a = 0;
    if (word == "identify") {
      r = make_request(word, {CMD_IDENTIFY}, Show::Identify, TARGET_INFO_SIZE);
    } else if (word == "reinit") {
      r = make_request(word, {CMD_REINIT});
    } else if (word == "run") {
      r = make_request(word, {CMD_RUN});
      sent_run = true;
    } else if (word == "step") {
      r = make_request(word, {CMD_STEP});
    } else if (word == "halt") {
      r = make_request(word, {CMD_HALT});
      // The server acknowledges the run command's connection first; here that is this one.
      if (sent_run) r.acks = 2;
    } else if (word == "reset") {
      r = make_request(word, {CMD_RESET});
    } else if (word == "break" || word == "clear") {
      if (!number("address", 0xFFFF, a)) return false;
      // The label takes the address as the user typed it, so "break 0x5" is echoed that way and
      // not as a converted number.
      r = make_request(word + " " + args[at - 1], {word == "break" ? CMD_SET_BREAK : CMD_CLEAR_BREAK, 0, uint16_t(a)});
    } else if (word == "read") {
      return read(r);
    } else if (word == "write") {
      return write(r);
    } else {
      error = "unknown command '" + word + "'";
      return false;
    }
    return true;
  }

  bool read(Request& r) {
    std::string what;
    if (!next("what to read", what)) return false;
    if (what == "sfr") {
      unsigned long a = 0, l = 0;
      if (!number("address", 0xFFFF, a) || !number("length", 0xFFFF, l)) return false;
      // A read of nothing would get no block to show, so 0 is refused although it fits the field.
      if (l == 0) {
        error = "length must be at least 1";
        return false;
      }
      // Both numbers have just been taken, so args[at - 2] is the address and args[at - 1] the
      // length. "read sfr 0x20 4" expects a block of 4 bytes.
      r = make_request("read sfr " + args[at - 2] + " " + args[at - 1], {CMD_READ, SPACE_DATA, uint16_t(a), uint16_t(l)},
                       Show::Dump, l);
      // The dump's row offsets then start at the address read and not at 0.
      r.dump_base = uint16_t(a);
    } else if (what == "stack") {
      r = make_request("read stack", {CMD_READ, SPACE_STACK, 0, STACK_CACHE_SIZE}, Show::Stack, STACK_CACHE_SIZE);
    } else if (what == "eeprom") {
      r = make_request("read eeprom", {CMD_READ, SPACE_EEPROM, 0, EEPROM_IMAGE_SIZE}, Show::Dump, EEPROM_IMAGE_SIZE);
    } else if (what == "wreg") {
      r = make_request("read wreg", {CMD_READ_WREG}, Show::Wreg, WREG_CACHE_SIZE);
    } else if (what == "pc") {
      r = make_request("read pc", {CMD_READ_PC}, Show::Pc, PC_REPLY_SIZE);
    } else {
      error = "cannot read '" + what + "' (sfr, stack, wreg, pc, eeprom)";
      return false;
    }
    return true;
  }

  bool write(Request& r) {
    std::string what;
    if (!next("what to write", what)) return false;
    if (what == "prog") return write_program(r);
    // 0xFF stands for a word that names no space and is caught just below; it is not sent.
    uint8_t space = what == "sfr" ? SPACE_DATA : what == "stack" ? SPACE_STACK : what == "eeprom" ? SPACE_EEPROM : 0xFF;
    if (space == 0xFF) {
      error = "cannot write '" + what + "' (sfr, stack, eeprom, prog)";
      return false;
    }
    unsigned long a = 0;
    std::string text;
    if (!number("address", 0xFFFF, a) || !next("bytes", text)) return false;
    Bytes data;
    if (!parse_bytes(text, data)) {
      error = "bad bytes '" + text + "' (hex pairs such as 12ab or 12,ab)";
      return false;
    }
    r = make_request("write " + what + " " + args[at - 2] + " " + text, {CMD_WRITE, space, uint16_t(a), uint16_t(data.size())},
                     Show::Ack, 0, data);
    return true;
  }

  bool write_program(Request& r) {
    std::string path;
    if (!next("HEX file", path)) return false;
    // Held on the heap to keep the buffer off the stack; the bytes to send are copied out of it
    // before it is freed.
    auto image = std::make_unique<image::ImageBuffer>();
    image::ProgramImage program(*image);
    logging::TextLogPane log;
    const image::LoadStatus status = program.load(path, log);
    const image::HexResult& hex = program.hex_result();
    // input_error separates a file problem from a mistake in the command line, and reason_code is
    // set along with it so that the caller can report both.
    if (status != image::LoadStatus::loaded) {
      error = cli::load_fault(path, status, hex);
      reason_code = programming::reason_code(programming::Refusal::file_not_loaded);
      input_error = true;
      return false;
    }
    // The words are all this write carries (VUV burns its own emulation file's configuration),
    // so of the burn rule only the records in doubt concern them.
    if (!hex.bad_checksum_lines.empty()) {
      // A file can load and still hold records with a bad checksum; such a file is refused before
      // anything is sent.
      error = programming::judge_file(program, status, path).line;
      reason_code = programming::reason_code(programming::Refusal::bad_checksum);
      input_error = true;
      return false;
    }
    // As the IDE does: the whole program memory, from address 0, in one go.
    Bytes data(image->bytes.begin(), image->bytes.begin() + PROGRAM_COMPARE_SIZE);
    r = make_request("write prog " + path, {CMD_WRITE, SPACE_PROGRAM, 0, uint16_t(data.size())}, Show::Ack, 0, data);
    return true;
  }
};

void hex_line(std::ostringstream& out, const uint8_t* bytes, size_t count) {
  // Room for a blank, two digits and the closing zero.
  char item[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(item, sizeof item, i ? " %02x" : "%02x", bytes[i]);
    out << item;
  }
}

void dump(std::ostringstream& out, const Bytes& block, unsigned base) {
  char offset[16];
  // Sixteen bytes to a row, the last one shorter: 20 bytes from base 0x20 give the rows 0020 and
  // 0030, the second with 4 bytes.
  for (size_t at = 0; at < block.size(); at += 16) {
    std::snprintf(offset, sizeof offset, "  %04zx: ", base + at);
    out << offset;
    hex_line(out, &block[at], std::min<size_t>(16, block.size() - at));
    out << "\n";
  }
}

// Low byte first: 00 20 00 00 reads as 0x2000. The top byte is widened before the shift, as moving
// a set bit 7 into the sign bit of an int is to be avoided. b needs four bytes from at on.
uint32_t le32(const Bytes& b, size_t at) { return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24); }

// What each status value tells, and no more: the value is all the answer carries; the cause is
// in VUV's log.
// In Chinese as the program writes every text; po/en.po holds their English.
struct StatusReason {
  uint8_t code;
  uint8_t space;
  uint32_t value;
  const char* reason_code;
  const char* reason;
};
// A row applies when command, space and value agree, so the same number in answer to another
// command gets no reason. The reason is the key for the translation; the reason code stays the
// same in any language.
constexpr StatusReason status_reasons[] = {
    {CMD_WRITE, SPACE_PROGRAM, REPLY_NO_VERIFY, programming::REASON_NOT_BURNED,
     "VUV结束下载而没有校验通过的烧录(仿真文件不能装入或不许烧录、另一传输正在进行，或仿真器拒绝、失败、无应答或被拔出)"},
    {CMD_WRITE, SPACE_PROGRAM, REPLY_VERIFY_FAILED, programming::REASON_VERIFY_FAILED, "烧录后芯片校验失败"},
};

const StatusReason* find_status(const Request& request, uint32_t value) {
  // The command code and the space are the first two header bytes; a request too short for a
  // header matches nothing.
  if (request.bytes.size() < HEADER_SIZE) return nullptr;
  for (const StatusReason& s : status_reasons)
    if (s.code == request.bytes[0] && s.space == request.bytes[1] && s.value == value) return &s;
  return nullptr;
}

}  // namespace

const char* status_reason(const Request& request, uint32_t value) {
  // Null means the table knows nothing about this value, and the caller has to cope with that. The
  // text is translated at the call, so it follows the language set by then.
  const StatusReason* s = find_status(request, value);
  return s ? i18n::tr(s->reason) : nullptr;
}

const char* status_reason_code(const Request& request, uint32_t value) {
  const StatusReason* s = find_status(request, value);
  return s ? s->reason_code : nullptr;
}

const char* const usage_text =
    "usage: vuv-dbg [--host H] [--port P] [--timeout S] [--json] [--lang zh|en] [-q | -v] COMMAND...\n"
    "Sends debugger commands to VUV in order over one connection and prints each answer.\n"
    "\n"
    "options:\n"
    "  --host H       server address (default 127.0.0.1)\n"
    "  --port P       server port (default 8000)\n"
    "  --timeout S    seconds to wait for each answer (default 3)\n"
    "  --json         one JSON object with every answer (docs/cli.md, schema 1)\n"
    "  --lang zh|en   the language of the reasons (default: the system's)\n"
    "  -q             print no answers (errors still go to stderr)\n"
    "  -v             print each request's bytes on stderr before it goes out\n"
    "  --help, --version\n"
    "\n"
    "commands (numbers: decimal, or hex with 0x; BYTES: hex pairs, e.g. 12ab or 12,ab):\n"
    "  identify | reinit | run | step | halt | reset\n"
    "  break ADDR | clear ADDR\n"
    "  read sfr ADDR LEN | read stack | read wreg | read pc | read eeprom\n"
    "  write sfr ADDR BYTES | write stack ADDR BYTES | write eeprom ADDR BYTES\n"
    "  write prog FILE.hex   (the file's program memory, 8,192 bytes; when it differs from\n"
    "                        the file VUV loaded last, VUV downloads its emulation file)\n"
    "\n"
    "run waits until the target stops; a halt after run in the same call gets both\n"
    "acknowledgements. A whole session in one call, for example:\n"
    "  vuv-dbg write prog X.hex break 5 run read wreg read pc step read pc read sfr 0x20 4 read stack\n"
    "Exit status: 0 all answered; 1 closed or refused connection, or an answer that is not an\n"
    "acknowledgement; 2 usage error; 3 the file of `write prog` does not load; 4 a command failed\n"
    "(a program write whose burn VUV did not verify); 5 no answer within --timeout, or VUV answered\n"
    "after the emulator did not answer in time (the command is named); 6 a fault of vuv-dbg's own.\n"
    "The reason goes to stderr. A call stops at its first failing command. A program write VUV\n"
    "did not need to burn prints \"kept, not burned\".\n";

// Returns at the first mistake with ok still unset and the reason in error. Requests keep the
// order in which they were typed.
ParseResult parse_args(const std::vector<std::string>& args) {
  ParseResult result;
  Parser p{args};
  // Options go anywhere between the commands (a command takes its own arguments, whatever they
  // look like); "--name value" and "--name=value" both work.
  while (p.more()) {
    // Tested at the start of a command alone. The words after it are taken by Parser, so one
    // beginning with "-" is judged as an argument there and not as an option.
    if (!args[p.at].starts_with("-")) {
      Request request;
      if (!p.command(request)) {
        result.error = p.error;
        result.input_error = p.input_error;
        result.reason_code = p.reason_code;
        return result;
      }
      result.options.requests.push_back(std::move(request));
      continue;
    }
    std::string option = args[p.at++];
    if (option == "--help" || option == "-h") {
      // Stops at once with ok set and no need for a command; whatever follows is not looked at,
      // but a mistake before it has already been reported.
      result.help = true;
      result.ok = true;
      return result;
    }
    if (option == "--version") {
      result.version = true;
      result.ok = true;
      return result;
    }
    if (option == "--json") {
      result.options.json = true;
      continue;
    }
    // The options every tool shares; their parser reads argv.
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which stay put during the call, so nothing is
    // copied. Unlike a real argv, the list starts with the first argument and not the program's
    // name.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // Steps back to the option itself, which has already been taken from the list.
    int at = int(p.at) - 1;
    // Rebuilt from the flags so far, so that a -q or -v given earlier is not lost when another
    // shared option is read.
    cli::Verbosity verbosity = result.options.quiet     ? cli::Verbosity::quiet
                               : result.options.verbose ? cli::Verbosity::verbose
                                                        : cli::Verbosity::normal;
    const cli::Taken taken = cli::common_option(int(argv.size()), argv.data(), &at, &verbosity, &result.error);
    if (taken == cli::Taken::usage_error) return result;
    if (taken == cli::Taken::yes) {
      // The shared parser leaves at on the last word it used, so the next one to look at is one
      // further.
      p.at = size_t(at) + 1;
      result.options.quiet = verbosity == cli::Verbosity::quiet;
      result.options.verbose = verbosity == cli::Verbosity::verbose;
      continue;
    }
    std::string value;
    // "--port=8000" splits into "--port" and "8000". Without "=", eq is npos, name is the whole
    // option, and the value is the next word.
    const size_t eq = option.find('=');
    const std::string name = option.substr(0, eq);
    if (name != "--host" && name != "--port" && name != "--timeout") {
      result.error = "unknown option " + name;
      return result;
    }
    if (eq != std::string::npos) {
      value = option.substr(eq + 1);
    } else if (!p.more()) {
      result.error = name + " needs a value";
      return result;
    } else {
      value = args[p.at++];
    }
    option = name;
    unsigned long number = 0;
    if (option == "--host") {
      if (value.empty()) {
        result.error = "--host needs a value";
        return result;
      }
      result.options.host = value;
    } else if (option == "--port") {
      // The limit of 0xFFFF makes the cast to uint16_t below exact; port 0 parses but is refused.
      if (!parse_number(value, 0xFFFF, number) || number == 0) {
        result.error = "--port: bad port '" + value + "' (1 to 65535)";
        return result;
      }
      result.options.port = uint16_t(number);
    } else {
      char* end = nullptr;
      double seconds = std::strtod(value.c_str(), &end);
      // Written as !(seconds > 0) so that NaN, for which each comparison is false, is refused as
      // well. A unit as in "3s" fails on the unread "s", and infinity on the upper limit.
      if (value.empty() || *end != 0 || !(seconds > 0) || seconds > 86400) {
        result.error = "--timeout: bad timeout '" + value + "' (seconds, above 0 and at most 86400)";
        return result;
      }
      result.options.timeout_s = seconds;
    }
  }
  // Options alone are an error, unless --help or --version has already returned above.
  if (result.options.requests.empty()) {
    result.error = "no command";
    return result;
  }
  result.ok = true;
  return result;
}

namespace {
// What a program write's answer says once VUV has told how it came about; nullptr for a write
// VUV does not describe (an older VUV), which prints as "ok" as it always did.
const char* program_outcome(const std::optional<AnswerStatus>& status) {
  if (!status) return nullptr;
  switch (status->kind) {
    case AnswerKind::Burned: return "ok (burned and verified)";
    case AnswerKind::Kept: return "kept, not burned (the emulator already holds this program)";
    case AnswerKind::BreakpointsOnly: return "kept, not burned (only breakpoints changed; VUV set them in the emulator)";
    default: return nullptr;
  }
}

// The size is tested first, as the two bytes after it could not be read from a shorter request.
bool is_program_write(const Request& request) {
  return request.bytes.size() >= HEADER_SIZE && request.bytes[0] == CMD_WRITE && request.bytes[1] == SPACE_PROGRAM;
}
}  // namespace

std::string describe_answer(const Request& request, const Bytes& answer, const std::optional<AnswerStatus>& status) {
  std::ostringstream out;
  // An answer begins with the acknowledgements and the block follows. A halt after run has two of
  // them, so twice ACK_SIZE is skipped before the data.
  const size_t acks = request.acks * ACK_SIZE;
  // The minimum keeps the start inside an answer shorter than its acknowledgements; the block is
  // then empty.
  Bytes block(answer.begin() + long(std::min(acks, answer.size())), answer.end());
  // Pads a short block with zeros up to the expected size, so the fixed offsets below stay in
  // range. It does not shorten a longer one.
  block.resize(std::max(block.size(), request.block));
  out << request.label << ":";
  switch (request.show) {
    case Show::Ack:
      // An outcome is looked up for program writes alone. With none to tell, the line goes on to
      // the recorded case or the plain "ok".
      if (const char* outcome = is_program_write(request) ? program_outcome(status) : nullptr)
        out << " " << outcome;
      else if (status && status->kind == AnswerKind::Recorded)
        out << " recorded by VUV, not in the emulator: the target runs; VUV sets it with the next program write";
      else
        out << " ok";
      if (request.acks > 1) out << " (run acknowledged too)";
      out << "\n";
      break;
    case Show::Identify: {
      // The name field is 32 bytes and need not end in a zero, so it is read by length and then
      // cut at the first zero, if there is one.
      std::string name(reinterpret_cast<const char*>(block.data()), 32);
      name.resize(name.find('\0') == std::string::npos ? 32 : name.find('\0'));
      out << " " << name << " " << le32(block, 32) << " " << le32(block, 36) << " " << le32(block, 40) << " "
          << (block[44] | block[45] << 8);
      char id[16];
      // Both bytes become int before the shift, so 34 12 gives 0x1234.
      std::snprintf(id, sizeof id, " 0x%04x\n", block[46] | block[47] << 8);
      out << id;
      dump(out, block, 0);
      break;
    }
    case Show::Pc: {
      char text[48];
      std::snprintf(text, sizeof text, " 0x%04x  (", block[0] | block[1] << 8);
      out << text;
      hex_line(out, block.data(), block.size());
      out << ")\n";
      break;
    }
    case Show::Wreg: {
      char text[32];
      std::snprintf(text, sizeof text, " 0x%02x  (", block[0]);
      out << text;
      hex_line(out, block.data(), block.size());
      out << ")\n";
      break;
    }
    case Show::Dump:
      out << "\n";
      dump(out, block, request.dump_base);
      break;
    case Show::Stack: {
      out << "\n";
      dump(out, block, 0);
      // The emulator's stack: eight little-endian return addresses, the next return first.
      out << "  return addresses, next first:";
      char address[8];
      // Takes bytes in pairs, low byte first; the condition leaves out a single byte at the end.
      for (size_t at = 0; at + 1 < block.size(); at += 2) {
        std::snprintf(address, sizeof address, " %04x", block[at] | block[at + 1] << 8);
        out << address;
      }
      out << "\n";
      break;
    }
  }
  return out.str();
}

namespace {

// One answer as a JSON object: the command, its block's bytes as numbers, and what the block
// means for the commands that read one value.
nlohmann::ordered_json answer_json(const Request& request, const Bytes& answer, const std::optional<AnswerStatus>& status) {
  // Splits and pads the answer as describe_answer does, so both forms show the same bytes. A
  // change to the layout has to be made in both.
  const size_t acks = request.acks * ACK_SIZE;
  Bytes block(answer.begin() + long(std::min(acks, answer.size())), answer.end());
  block.resize(std::max(block.size(), request.block));
  nlohmann::ordered_json out = {{"command", request.label}, {"acknowledgements", request.acks}, {"data", block}};
  // Only a VUV that tells how it answered gives these; a program write "burned" only when it was.
  if (status) {
    // Without a status the keys "status" and "burned" are left out, so a reader can tell "not
    // burned" from "not known".
    out["status"] = answer_kind_name(status->kind);
    if (is_program_write(request)) out["burned"] = status->kind == AnswerKind::Burned;
  }
  switch (request.show) {
    case Show::Pc: out["pc"] = block[0] | block[1] << 8; break;
    case Show::Wreg: out["wreg"] = block[0]; break;
    case Show::Dump: out["address"] = request.dump_base; break;
    case Show::Identify: {
      std::string name(reinterpret_cast<const char*>(block.data()), 32);
      name.resize(name.find('\0') == std::string::npos ? 32 : name.find('\0'));
      out["name"] = name;
      // Given as a plain number, unlike the text form, which prints it in hex.
      out["id"] = block[46] | block[47] << 8;
      break;
    }
    case Show::Stack: {
      std::vector<int> addresses;
      for (size_t at = 0; at + 1 < block.size(); at += 2) addresses.push_back(block[at] | block[at + 1] << 8);
      out["return_addresses"] = addresses;
      break;
    }
    case Show::Ack: break;
  }
  return out;
}

// Gives the exit status a word for the JSON result; any status not listed reads as "no_answer".
const char* result_name(int status) {
  switch (status) {
    case EXIT_OK: return "ok";
    case EXIT_FAILED: return "failed";
    case EXIT_TIMEOUT: return "timeout";
    case EXIT_INPUT: return "input";
    default: return "no_answer";
  }
}

}  // namespace

// A line on stderr that counts the seconds while an answer takes longer than one.
struct Printer::Waiting {
  // Guards done and shown between the printing thread and the thread that waits for the answer.
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  bool shown = false;
  std::thread thread;
};

Printer::Printer(const Options& options, std::ostream& out, std::ostream& err)
    : options_(options), out_(out), err_(err) {}

// Destroying a std::thread that is still joinable ends the program, so the counter is stopped here
// in case neither answer nor end was reached.
Printer::~Printer() { stop_waiting_line(); }

void Printer::sending(const Request& request) {
  if (options_.verbose) {
    char byte[4];
    err_ << "vuv-dbg: sending " << request.label << ":";
    // Prints the header bytes alone and gives the data as a count, so a program write does not
    // flood the terminal.
    for (size_t i = 0; i < std::min<size_t>(request.bytes.size(), HEADER_SIZE); ++i) {
      std::snprintf(byte, sizeof byte, " %02x", request.bytes[i]);
      err_ << byte;
    }
    if (request.bytes.size() > HEADER_SIZE) err_ << " +" << request.bytes.size() - HEADER_SIZE << " bytes";
    err_ << "\n" << std::flush;
  }
  // The counter writes to stderr directly and moves the cursor back, so it runs just when err is
  // that very stream and it is a terminal. A file or another stream gets no such lines.
  if (&err_ != &std::cerr || !cli::is_terminal(stderr)) return;
  // The previous counter has to be stopped by answer or end before the next request is sent,
  // because replacing a Waiting whose thread still runs would end the program.
  waiting_ = std::make_unique<Waiting>();
  // The label is copied, as the thread may outlast the request. The plain pointer holds because
  // stop_waiting_line joins the thread before it frees the object.
  waiting_->thread = std::thread([w = waiting_.get(), label = request.label] {
    std::unique_lock lock(w->mutex);
    // wait_for gives false after a second without done, which runs the body, and true once done is
    // set, which ends the loop. An answer within the first second thus leaves the terminal
    // untouched.
    for (int seconds = 1; !w->wake.wait_for(lock, std::chrono::seconds(1), [w] { return w->done; }); ++seconds) {
      std::fprintf(stderr, "\r%s: waiting for the answer, %d s", label.c_str(), seconds);
      std::fflush(stderr);
      w->shown = true;
    }
  });
}

void Printer::stop_waiting_line() {
  if (!waiting_) return;
  {
    std::lock_guard lock(waiting_->mutex);
    // Set under the lock, so the change cannot slip in between the thread's check of done and its
    // going to sleep, where the wake-up would be lost.
    waiting_->done = true;
  }
  waiting_->wake.notify_all();
  waiting_->thread.join();
  // Read without the lock, since the thread has been joined. The sequence returns to the start of
  // the line and clears it, so the next output begins on a clean line.
  if (waiting_->shown) std::fputs("\r\033[K", stderr);
  waiting_.reset();
}

void Printer::answer(const Request& request, const Bytes& answer, const std::optional<AnswerStatus>& status) {
  // Comes before any output, so that the counter cannot write into the middle of the answer.
  stop_waiting_line();
  // JSON answers are collected and written by end as one object, even with -q, which silences the
  // text form alone.
  if (options_.json)
    json_answers_.push_back(answer_json(request, answer, status));
  else if (!options_.quiet)
    out_ << describe_answer(request, answer, status) << std::flush;
}

// Closes the run in success and in failure. It hands status back unchanged, so a caller can use
// the result as the exit status.
int Printer::end(int status, const std::string& error, const std::string& reason_code) {
  stop_waiting_line();
  if (options_.json) {
    nlohmann::ordered_json out = {{"schema", 1}, {"tool", "vuv-dbg"}, {"result", result_name(status)}, {"exit_status", status}};
    // Holds the answers that came in before a failure too, so a reader sees how far the call got.
    out["answers"] = json_answers_;
    // "error" and "reason_code" appear together or not at all, so their absence marks a run
    // without an error.
    if (!error.empty()) {
      out["error"] = error;
      out["reason_code"] = reason_code;
    }
    out_ << cli::json_text(out) << "\n" << std::flush;
  }
  // Goes to the error stream in JSON mode as well, apart from the object on the normal output.
  if (!error.empty()) err_ << "vuv-dbg: " << error << "\n";
  return status;
}

}  // namespace dbgcli
