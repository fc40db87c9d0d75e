#include "production/job.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log_pane.h"
#include "platform/paths.h"
#include "programming/burn_job.h"
#include "programming/burn_policy.h"
#include "production/password.h"
#include "production/text.h"

namespace production {
namespace {

using nlohmann::json;

constexpr const char* CANNOT_READ = "任务文件无法读取: %s";
constexpr const char* NOT_JSON = "%s:%d: 任务文件不是有效的JSON (第%d列)";
constexpr const char* NOT_OBJECT = "%s: 任务文件不是JSON对象";
constexpr const char* BAD_VERSION = "%s: 任务文件版本%s未知 (本程序读版本%d)";
constexpr const char* BAD_FIELD = "%s: 任务文件的字段%s缺少或无效";
constexpr const char* UNKNOWN_FIELD = "%s: 任务文件有未知字段%s";
constexpr const char* FIELD_TWICE = "%s: 任务文件的字段%s出现两次";
constexpr const char* CHECKSUM_MISMATCH = "%s: 任务校验和%s与内容(%s)不符: 任务文件被手工改过";
constexpr const char* BAD_PASSWORD_HASH = "%s: 任务的密码散列不是VUV生成的";
constexpr const char* HEX_UNREADABLE = "%s: 任务的HEX文件不存在或无法读取: %s";
constexpr const char* HEX_CHANGED = "%s: HEX文件自任务建立以来已改变: %s";
constexpr const char* WRONG_PLACE = "%s: HEX文件解码为%s模式位置%d，任务要求%s模式位置%d";
constexpr const char* LIST_UNREADABLE = "%s: 序列号列表不存在或无法读取: %s";
constexpr const char* LIST_CHANGED = "%s: 序列号列表自任务建立以来已改变: %s";
constexpr const char* JOB_FAULT = "%s: %s";
constexpr const char* LOADED_CHANGED = "HEX文件在装入后已改变，请重新装入后再写任务: %s";
constexpr const char* HASH_FAILED = "密码散列失败 (内存不足)";
constexpr const char* WRITE_FAILED = "任务文件无法写入: %s (%s)";

// The names the file writes for the enumerations, in their order.
constexpr std::array<const char*, 3> FORMAT_NAMES = {"decimal", "hexadecimal", "bcd"};
constexpr std::array<const char*, 2> ENCODING_NAMES = {"raw", "retlw"};
constexpr std::array<const char*, 2> ORDER_NAMES = {"big", "little"};

// The job's fields as the file holds them, without the checksum.
json fields_of(const Job& job) {
  json j = {{"version", JOB_VERSION},
            {"file", {{"path", job.hex_path}, {"sha256", job.hex_sha256}}},
            {"mode", job.mode},
            {"position", job.position},
            {"station", job.station}};
  const Serialization& s = job.serial;
  if (s.source != SerialSource::none) {
    json serial = {{"format", FORMAT_NAMES[size_t(s.format)]},
                   {"width", s.width},
                   {"order", ORDER_NAMES[size_t(s.order)]},
                   {"encoding", ENCODING_NAMES[size_t(s.encoding)]},
                   {"words", json::array()}};
    for (uint16_t address : s.words) {
      char text[8];
      std::snprintf(text, sizeof text, "0x%04X", unsigned(address));
      serial["words"].push_back(text);
    }
    if (s.source == SerialSource::counter)
      serial["counter"] = {{"start", s.start}, {"step", s.step}};
    else
      serial["list"] = {{"path", s.list_path}, {"sha256", s.list_sha256}};
    j["serial"] = serial;
  }
  if (job.limit) j["limit"] = *job.limit;
  if (!job.records.empty()) j["records"] = job.records;
  if (!job.password_hash.empty()) j["password_hash"] = job.password_hash;
  return j;
}

std::string dump(const json& j, int indent = -1) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

// Reads the fields of one JSON object, naming the first that is missing, of the wrong kind or
// not known, with its place ("serial.width").
class Fields {
public:
  Fields(const json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  const json* get(const char* key, bool required = true) {
    known_.push_back(key);
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) fail(key);
      return nullptr;
    }
    return &*it;
  }
  void string(const char* key, std::string& out, bool required = true) {
    if (const json* v = get(key, required)) v->is_string() ? void(out = v->get<std::string>()) : fail(key);
  }
  void number(const char* key, uint64_t& out, bool required = true) {
    if (const json* v = get(key, required)) v->is_number_unsigned() ? void(out = v->get<uint64_t>()) : fail(key);
  }
  template <size_t N>
  void choice(const char* key, const std::array<const char*, N>& names, auto& out) {
    const json* v = get(key);
    if (!v) return;
    for (size_t i = 0; i < N; ++i)
      if (v->is_string() && *v == names[i]) {
        out = static_cast<std::remove_reference_t<decltype(out)>>(i);
        return;
      }
    fail(key);
  }
  void fail(const char* key) {
    if (bad_.empty()) bad_ = prefix_ + key;
  }
  // After every field was asked for: the line naming the first bad field, else the first key
  // that is no field; empty when neither.
  std::string fault(const std::string& name) const {
    if (!bad_.empty()) return line_of(BAD_FIELD, name.c_str(), bad_.c_str());
    for (const auto& [key, value] : object_.items())
      if (std::find(known_.begin(), known_.end(), key) == known_.end())
        return line_of(UNKNOWN_FIELD, name.c_str(), (prefix_ + key).c_str());
    return {};
  }

private:
  const json& object_;
  std::string prefix_;
  std::vector<std::string> known_;
  std::string bad_;
};

// A file the job pins: {"path": ..., "sha256": ...} under key of fields. The line naming what
// is wrong with it, empty when nothing is.
std::string read_pinned(Fields& fields, const char* key, const std::string& prefix, const std::string& name,
                        std::string& path, std::string& sha256) {
  const json* object = fields.get(key);
  if (!object) return {};
  if (!object->is_object()) {
    fields.fail(key);
    return {};
  }
  Fields f(*object, prefix);
  f.string("path", path);
  f.string("sha256", sha256);
  return f.fault(name);
}

// The serialization's fields (an object under "serial").
std::string read_serial(const json& object, const std::string& name, Serialization& s) {
  Fields f(object, "serial.");
  f.choice("format", FORMAT_NAMES, s.format);
  uint64_t width = 0;
  f.number("width", width);
  s.width = unsigned(std::min<uint64_t>(width, 64));
  f.choice("order", ORDER_NAMES, s.order);
  f.choice("encoding", ENCODING_NAMES, s.encoding);
  if (const json* words = f.get("words")) {
    if (!words->is_array()) f.fail("words");
    for (const json& w : words->is_array() ? words->get_ref<const json::array_t&>() : json::array_t{}) {
      // "0x" and one to four hex digits.
      const std::string text = w.is_string() ? w.get<std::string>() : "";
      const bool hex = text.size() > 2 && text.size() <= 6 && text.compare(0, 2, "0x") == 0 &&
                       std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      if (!hex) {
        f.fail("words");
        break;
      }
      s.words.push_back(uint16_t(std::stoul(text.substr(2), nullptr, 16)));
    }
  }
  const bool counter = object.contains("counter"), list = object.contains("list");
  if (counter == list) {
    f.fail("counter");  // exactly one of the two
  } else if (counter) {
    s.source = SerialSource::counter;
    const json& c = *f.get("counter");
    if (!c.is_object()) {
      f.fail("counter");
    } else {
      Fields cf(c, "serial.counter.");
      cf.number("start", s.start);
      cf.number("step", s.step);
      if (std::string fault = cf.fault(name); !fault.empty()) return fault;
    }
  } else {
    s.source = SerialSource::list;
    if (std::string fault = read_pinned(f, "list", "serial.list.", name, s.list_path, s.list_sha256); !fault.empty())
      return fault;
  }
  return f.fault(name);
}

// The fields of the job in j; an error line naming the first bad or unknown field.
std::string read_fields(const json& j, const std::string& name, Job& job) {
  Fields top(j, "");
  top.get("version");  // read before the rest
  if (std::string fault = read_pinned(top, "file", "file.", name, job.hex_path, job.hex_sha256); !fault.empty()) return fault;
  top.string("mode", job.mode);
  uint64_t number = 0;
  top.number("position", number);
  job.position = int(std::min<uint64_t>(number, 255));
  top.string("station", job.station);
  if (job.station.empty()) top.fail("station");
  uint64_t limit = 0;
  top.number("limit", limit, false);
  if (top.get("limit", false)) {
    if (limit == 0) top.fail("limit");  // a limit of no chips is no limit
    job.limit = limit;
  }
  top.string("records", job.records, false);
  top.string("password_hash", job.password_hash, false);
  top.string("checksum", job.checksum);
  if (const json* serial = top.get("serial", false)) {
    if (!serial->is_object()) top.fail("serial");
    else if (std::string fault = read_serial(*serial, name, job.serial); !fault.empty()) return fault;
  }
  return top.fault(name);
}

// A path the job writes, from the job file's folder.
std::string resolve(const std::string& job_path, const std::string& written) {
  const std::filesystem::path p = platform::native_path(written);
  if (p.is_absolute()) return written;
  return platform::utf8_path(platform::native_path(job_path).parent_path() / p);
}

// How a job at job_path names file: from the job's folder when file lies in it or below (the two
// move together), else absolute.
std::string written_path(const std::string& job_path, const std::string& file) {
  const std::filesystem::path from = platform::native_path(platform::absolute_path(job_path)).parent_path();
  const std::filesystem::path target = platform::native_path(platform::absolute_path(file));
  const std::filesystem::path relative = target.lexically_relative(from);
  std::string text = platform::utf8_path(relative.empty() || *relative.begin() == ".." ? target : relative);
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

// The file's bytes in place of what bytes held (the image layer's reader appends).
bool read_whole(const std::string& path, size_t max_bytes, std::vector<uint8_t>& bytes) {
  bytes.clear();
  return image::read_regular_file(path, max_bytes, bytes) == image::LoadStatus::loaded;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Loads the job's serial list: read, pinned by its SHA-256, parsed.
std::string load_list(Job& job) {
  Serialization& s = job.serial;
  const std::string file = resolve(job.path, s.list_path);
  std::vector<uint8_t> bytes;
  if (!read_whole(file, MAX_SERIAL_LIST_BYTES, bytes))
    return line_of(LIST_UNREADABLE, job.path.c_str(), file.c_str());
  if (sha256_hex(bytes) != s.list_sha256) return line_of(LIST_CHANGED, job.path.c_str(), file.c_str());
  std::string error;
  if (!parse_serial_list(as_text(bytes), file, s, &s.list, &error)) return error;
  return {};
}

}  // namespace

std::string job_checksum(const Job& job) {
  const std::string canonical = dump(fields_of(job));
  const std::string digest = sha256_hex({reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()});
  std::string checksum = digest.substr(0, 8);
  for (char& c : checksum) c = char(std::toupper(static_cast<unsigned char>(c)));
  return checksum;
}

bool confirms_checksum(const Job& job, std::string_view typed) {
  while (!typed.empty() && std::isspace(static_cast<unsigned char>(typed.front()))) typed.remove_prefix(1);
  while (!typed.empty() && std::isspace(static_cast<unsigned char>(typed.back()))) typed.remove_suffix(1);
  if (typed.size() != 4 || job.checksum.size() < 4) return false;
  const std::string_view last = std::string_view(job.checksum).substr(job.checksum.size() - 4);
  return std::equal(typed.begin(), typed.end(), last.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
}

JobLoad load_job(const std::string& path) {
  JobLoad result;
  Job& job = result.job;
  job.path = path;
  const char* name = path.c_str();
  auto refuse = [&](std::string line) {
    result.error = std::move(line);
    return result;
  };

  std::vector<uint8_t> bytes;
  if (!read_whole(path, MAX_JOB_FILE_BYTES, bytes))
    return refuse(line_of(CANNOT_READ, name));
  const std::string text = as_text(bytes);
  json j;
  // A field written twice reads as its first to a person and as its last to the parser: refused.
  std::vector<std::vector<std::string>> keys;  // of each object being read
  std::string twice;
  const json::parser_callback_t no_key_twice = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty()) {
      const std::string key = parsed.get<std::string>();
      if (std::find(keys.back().begin(), keys.back().end(), key) != keys.back().end() && twice.empty()) twice = key;
      keys.back().push_back(key);
    }
    return true;
  };
  try {
    j = json::parse(text, no_key_twice);
  } catch (const json::parse_error& e) {
    // e.byte counts from 1 the byte where the parser stopped.
    const std::string_view before(text.data(), std::min<size_t>(e.byte ? e.byte - 1 : 0, text.size()));
    const size_t line_end = before.rfind('\n');
    const int line = 1 + int(std::count(before.begin(), before.end(), '\n'));
    const int column = 1 + int(before.size() - (line_end == std::string_view::npos ? 0 : line_end + 1));
    return refuse(line_of(NOT_JSON, name, line, column));
  }
  if (!j.is_object()) return refuse(line_of(NOT_OBJECT, name));
  if (!twice.empty()) return refuse(line_of(FIELD_TWICE, name, twice.c_str()));
  // A later version may mean other things by the same fields: it is read by no field.
  const auto version = j.find("version");
  if (version == j.end()) return refuse(line_of(BAD_FIELD, name, "version"));
  if (!version->is_number_unsigned() || version->get<uint64_t>() != uint64_t(JOB_VERSION))
    return refuse(line_of(BAD_VERSION, name, dump(*version).c_str(), JOB_VERSION));
  if (std::string fault = read_fields(j, path, job); !fault.empty()) return refuse(fault);

  const std::string computed = job_checksum(job);
  if (job.checksum != computed) return refuse(line_of(CHECKSUM_MISMATCH, name, job.checksum.c_str(), computed.c_str()));
  if (!job.password_hash.empty() && !password_hash_acceptable(job.password_hash)) return refuse(line_of(BAD_PASSWORD_HASH, name));

  // The bytes hashed are the bytes loaded: a file rewritten between the two cannot slip in.
  job.hex_file = resolve(path, job.hex_path);
  if (!read_whole(job.hex_file, image::MAX_EMULATION_FILE_BYTES, bytes))
    return refuse(line_of(HEX_UNREADABLE, name, job.hex_file.c_str()));
  if (sha256_hex(bytes) != job.hex_sha256) return refuse(line_of(HEX_CHANGED, name, job.hex_file.c_str()));
  auto buffer = std::make_shared<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  logging::TextLogPane pane;
  const image::LoadStatus status = program.load_hex(bytes, pane);
  // The burn rule, with nobody to accept erased configuration words or words beyond the mode.
  const programming::Verdict verdict = programming::judge_file(program, status, job.hex_file);
  if (!verdict.burnable()) return refuse(line_of(JOB_FAULT, name, verdict.line.c_str()));
  const char* decoded_mode = programming::mode_name(program.otp_size());
  const int decoded_position = programming::position_of(program.otp_size(), program.burn_offset());
  if (job.mode != decoded_mode || job.position != decoded_position)
    return refuse(line_of(WRONG_PLACE, name, decoded_mode, decoded_position, job.mode.c_str(), job.position));

  if (job.serial.source == SerialSource::list)
    if (std::string fault = load_list(job); !fault.empty()) return refuse(fault);
  if (std::string fault = check_serial(job.serial, program.otp_size(), *buffer); !fault.empty())
    return refuse(line_of(JOB_FAULT, name, fault.c_str()));

  if (!job.records.empty()) job.records_file = resolve(path, job.records);
  job.otp_size = program.otp_size();
  job.burn_offset = program.burn_offset();
  job.cksum = apply_serial(*buffer, {}).cksum;
  job.image = std::move(buffer);
  return result;
}

bool check_password(const Job& job, const std::string& text) {
  return !job.password_hash.empty() && password_matches(job.password_hash, text);
}

JobLoad write_job(const std::string& job_path, const std::string& hex_path, const image::ProgramImage& loaded,
                  const JobSettings& settings) {
  JobLoad result;
  auto refuse = [&](std::string line) {
    result.error = std::move(line);
    return result;
  };
  Job job;
  job.hex_path = written_path(job_path, hex_path);
  std::vector<uint8_t> bytes;
  if (!read_whole(hex_path, image::MAX_EMULATION_FILE_BYTES, bytes))
    return refuse(line_of(HEX_UNREADABLE, job_path.c_str(), hex_path.c_str()));
  job.hex_sha256 = sha256_hex(bytes);
  // What the window shows is what the job pins: the file as it is now must load to the same image.
  auto now = std::make_unique<image::ImageBuffer>();
  image::ProgramImage reloaded(*now);
  logging::TextLogPane pane;
  if (reloaded.load_hex(bytes, pane) != image::LoadStatus::loaded || now->bytes != loaded.buffer().bytes)
    return refuse(line_of(LOADED_CHANGED, hex_path.c_str()));
  job.mode = programming::mode_name(loaded.otp_size());
  job.position = programming::position_of(loaded.otp_size(), loaded.burn_offset());
  job.serial = settings.serial;
  job.serial.list.clear();
  if (job.serial.source == SerialSource::list) {
    if (!read_whole(settings.serial.list_path, MAX_SERIAL_LIST_BYTES, bytes))
      return refuse(line_of(LIST_UNREADABLE, job_path.c_str(), settings.serial.list_path.c_str()));
    job.serial.list_sha256 = sha256_hex(bytes);
    job.serial.list_path = written_path(job_path, settings.serial.list_path);
  }
  job.limit = settings.limit;
  job.station = settings.station;
  job.records = settings.records.empty() ? "" : written_path(job_path, settings.records);
  if (!settings.password.empty()) {
    job.password_hash = hash_password(settings.password);
    if (job.password_hash.empty()) return refuse(line_of(HASH_FAILED));
  }
  job.checksum = job_checksum(job);
  json j = fields_of(job);
  j["checksum"] = job.checksum;
  const std::string text = dump(j, 2) + "\n";

  // Written beside its place and loaded back from there (its paths resolve the same), so only a
  // job that loads takes the place of what was there.
  const std::string staged = job_path + ".new";
  std::FILE* out = platform::open_file(staged, "wb");
  const bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out && std::fclose(out) != 0) out = nullptr;
  if (!written || !out) {
    std::error_code ignored;
    std::filesystem::remove(platform::native_path(staged), ignored);
    return refuse(line_of(WRITE_FAILED, job_path.c_str(), std::strerror(errno)));
  }
  result = load_job(staged);
  // What refuses it is the job the user named, not the file it was staged in.
  if (const size_t at = result.error.find(staged); at != std::string::npos) result.error.replace(at, staged.size(), job_path);
  std::string reason;
  if (result.ok() && !platform::replace_file(staged, job_path, &reason)) result.error = line_of(WRITE_FAILED, job_path.c_str(), reason.c_str());
  if (!result.ok()) {
    std::error_code ignored;
    std::filesystem::remove(platform::native_path(staged), ignored);
    return result;
  }
  result.job.path = job_path;
  return result;
}

}  // namespace production
