/*
 * Turns a failed parse into one printable line, going from the parser's English reason through a
 * fixed table to a Chinese catalogue key and from there to the chosen language.
 */
#include "image/hex_fault.h"

#include <cstring>

#include "i18n/i18n.h"

namespace image {
namespace {
// The parser's reasons (English, as the tools print them) and their Chinese, whose catalogue
// entries give the English back.
struct Reason {
  const char* parser;
  const char* chinese;
};
// The first column must match the parser's wording exactly, since lookup compares whole strings; a
// reason reworded on one side only is shown untranslated.
constexpr Reason REASONS[] = {
    {"no ':' where a record begins", "记录开头没有':'"},
    {"the record's count, address or type is not two hex digits each", "记录的长度、地址或类型不是各两位十六进制数"},
    {"the record's address and length pass 0x10000", "记录的地址加长度超过0x10000"},
    {"unknown record type", "未知的记录类型"},
    {"an address record with fewer than two bytes", "地址记录不足两个字节"},
    {"the record ends early or holds a character that is not a hex digit", "记录提前结束或含有非十六进制字符"},
    {"no line end after the record", "记录后没有换行"},
};
}  // namespace

const char* hex_fault_reason(const char* reason) {
  for (const Reason& r : REASONS)
    if (std::strcmp(r.parser, reason) == 0) return i18n::tr(r.chinese);
  return reason;
}

std::string hex_fault_line(const std::string& path, const HexResult& result) {
  // Bad checksums and data outside the image leave error at none, so they give no line here.
  if (result.error == HexError::none) return {};
  return path + ":" + std::to_string(result.error_line) + ": " + hex_fault_reason(result.error_reason);
}

}  // namespace image
