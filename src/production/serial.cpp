#include "production/serial.h"

#include <algorithm>
#include <limits>
#include <set>

#include "production/text.h"

namespace production {
namespace {

constexpr const char* BAD_WIDTH = "序列号宽度%u位无效 (十进制和BCD为1-19位，十六进制为1-16位)";
constexpr const char* NO_WORDS = "序列号没有指定程序字";
constexpr const char* TOO_FEW_WORDS = "%u位的序列号需要%zu个程序字，任务只给了%zu个";
constexpr const char* OUTSIDE_AREA = "序列号字0x%04X在任务的程序区(0x0000-0x%04X)之外";
constexpr const char* WORD_TWICE = "序列号字0x%04X重复";
constexpr const char* NOT_RETLW = "序列号字0x%04X在文件中不是RETLW指令(0x%04X)，程序读不到序列号";
constexpr const char* ZERO_STEP = "序列号步长不能为0";
constexpr const char* START_TOO_WIDE = "序列号起始值%s超出%u位宽度";
constexpr const char* LIST_NOT_A_NUMBER = "%s:%d: 序列号不是有效的数字: %s";
constexpr const char* LIST_TOO_WIDE = "%s:%d: 序列号%s超出%u位宽度";
constexpr const char* LIST_REPEATED = "%s:%d: 序列号%s与第%d行重复";
constexpr const char* LIST_EMPTY = "%s: 序列号列表没有号码";
constexpr const char* EXHAUSTED = "序列号已用完 (第%llu个芯片没有号码)";

bool hexadecimal(SerialFormat format) { return format == SerialFormat::hexadecimal; }

unsigned bits_per_word(SerialEncoding encoding) { return encoding == SerialEncoding::raw ? 14 : 8; }
// A BCD word holds as many whole digits as its bits take.
unsigned digits_per_word(SerialEncoding encoding) { return bits_per_word(encoding) / 4; }

// number in the format's digits, zero-padded to width.
std::string number_text(SerialFormat format, uint64_t number, unsigned width) {
  char text[32];
  std::snprintf(text, sizeof text, hexadecimal(format) ? "%0*llX" : "%0*llu", int(width), static_cast<unsigned long long>(number));
  return text;
}

// What each word carries of number, least significant first.
std::vector<uint16_t> word_values_of(const Serialization& serialization, uint64_t number) {
  std::vector<uint16_t> values;
  const unsigned bits = bits_per_word(serialization.encoding);
  for (size_t i = 0; i < serialization.words.size(); ++i) {
    uint16_t value = 0;
    if (serialization.format == SerialFormat::bcd) {
      for (unsigned d = 0; d < digits_per_word(serialization.encoding); ++d, number /= 10) value = uint16_t(value | (number % 10) << (4 * d));
    } else {
      value = uint16_t(number & ((1u << bits) - 1));
      number = bits < 64 ? number >> bits : 0;
    }
    values.push_back(value);
  }
  return values;
}

}  // namespace

uint64_t largest_of_width(SerialFormat format, unsigned width) {
  if (width == 0) return 0;
  if (hexadecimal(format)) return width > 16 ? 0 : width == 16 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << (4 * width)) - 1;
  if (width > 19) return 0;
  uint64_t power = 1;
  for (unsigned i = 0; i < width; ++i) power *= 10;
  return power - 1;
}

size_t words_needed(const Serialization& serialization) {
  if (serialization.format == SerialFormat::bcd) return (serialization.width + digits_per_word(serialization.encoding) - 1) / digits_per_word(serialization.encoding);
  unsigned bits = 0;
  for (uint64_t largest = largest_of_width(serialization.format, serialization.width); largest; largest >>= 1) ++bits;
  return (bits + bits_per_word(serialization.encoding) - 1) / bits_per_word(serialization.encoding);
}

std::string check_serial(const Serialization& serialization, uint16_t otp_size, const image::ImageBuffer& image) {
  if (serialization.source == SerialSource::none) return {};
  const uint64_t largest = largest_of_width(serialization.format, serialization.width);
  if (largest == 0) return line_of(BAD_WIDTH, serialization.width);
  if (serialization.words.empty()) return line_of(NO_WORDS);
  if (serialization.words.size() < words_needed(serialization)) return line_of(TOO_FEW_WORDS, serialization.width, words_needed(serialization), serialization.words.size());
  std::set<uint16_t> seen;
  for (uint16_t address : serialization.words) {
    if (address >= otp_size) return line_of(OUTSIDE_AREA, unsigned(address), unsigned(otp_size - 1));
    if (!seen.insert(address).second) return line_of(WORD_TWICE, unsigned(address));
    const uint16_t held = image.word(address) & image::WORD_MASK;
    if (serialization.encoding == SerialEncoding::retlw && (held & RETLW_MASK) != RETLW)
      return line_of(NOT_RETLW, unsigned(address), unsigned(held));
  }
  if (serialization.source == SerialSource::counter) {
    if (serialization.step == 0) return line_of(ZERO_STEP);
    if (serialization.start > largest) return line_of(START_TOO_WIDE, number_text(serialization.format, serialization.start, 0).c_str(), serialization.width);
  }
  return {};
}

bool parse_serial_list(const std::string& text, const std::string& name, const Serialization& serialization,
                       std::vector<uint64_t>* numbers, std::string* error) {
  const uint64_t largest = largest_of_width(serialization.format, serialization.width);
  const unsigned base = hexadecimal(serialization.format) ? 16 : 10;
  std::vector<std::pair<uint64_t, int>> lines;  // number, line: for the numbers written twice
  numbers->clear();
  int line_number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    uint64_t number = 0;
    bool valid = line.size() <= 20;
    for (char c : line) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : base == 16 && c >= 'A' && c <= 'F'                            ? c - 'A' + 10
                                                                                       : -1;
      if (digit < 0 || number > (std::numeric_limits<uint64_t>::max() - unsigned(digit)) / base) {
        valid = false;
        break;
      }
      number = number * base + unsigned(digit);
    }
    if (!valid) {
      *error = line_of(LIST_NOT_A_NUMBER, name.c_str(), line_number, line.substr(0, 40).c_str());
      return false;
    }
    if (number > largest) {
      *error = line_of(LIST_TOO_WIDE, name.c_str(), line_number, line.c_str(), serialization.width);
      return false;
    }
    numbers->push_back(number);
    lines.emplace_back(number, line_number);
  }
  if (numbers->empty()) {
    *error = line_of(LIST_EMPTY, name.c_str());
    return false;
  }
  // A number twice in the list would go to two chips. Sorted, a repeat stands beside the line
  // it repeats; the first line that repeats an earlier one is named. (A sorted copy costs 16
  // bytes a number, far less than a tree of them.)
  std::sort(lines.begin(), lines.end());
  size_t repeat = 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].first == lines[i - 1].first && (repeat == 0 || lines[i].second < lines[repeat].second)) repeat = i;
  if (repeat) {
    *error = line_of(LIST_REPEATED, name.c_str(), lines[repeat].second, number_text(serialization.format, lines[repeat].first, 0).c_str(),
                     lines[repeat - 1].second);
    return false;
  }
  return true;
}

SerialNumber serial_for(const Serialization& serialization, uint64_t index) {
  SerialNumber result;
  uint64_t number = 0;
  if (serialization.source == SerialSource::list) {
    if (index >= serialization.list.size()) {
      result.error = line_of(EXHAUSTED, static_cast<unsigned long long>(index + 1));
      return result;
    }
    number = serialization.list[size_t(index)];
  } else if (serialization.source == SerialSource::counter) {
    const uint64_t largest = largest_of_width(serialization.format, serialization.width);
    if (serialization.step == 0 || serialization.start > largest || index > (largest - serialization.start) / serialization.step) {
      result.error = line_of(EXHAUSTED, static_cast<unsigned long long>(index + 1));
      return result;
    }
    number = serialization.start + index * serialization.step;
  } else {
    return result;  // no serial numbers: nothing to write
  }
  result.text = number_text(serialization.format, number, serialization.width);
  const std::vector<uint16_t> values = word_values_of(serialization, number);
  for (size_t i = 0; i < serialization.words.size(); ++i) {
    const uint16_t value = values[serialization.order == ByteOrder::big ? values.size() - 1 - i : i];
    result.words.push_back({serialization.words[i], uint16_t(serialization.encoding == SerialEncoding::retlw ? RETLW | value : value)});
  }
  return result;
}

SerializedImage apply_serial(const image::ImageBuffer& image, const SerialNumber& number) {
  SerializedImage out{std::make_unique<image::ImageBuffer>(image), std::make_unique<image::DownloadBuffer>(), 0};
  for (const SerialWord& word : number.words) out.image->set_word(word.address, word.value);
  const std::array<uint8_t, image::PROGRAM_WORDS> no_breakpoints{};
  out.cksum = image::build_download_buffer(*out.image, no_breakpoints, *out.download);
  return out;
}

}  // namespace production
