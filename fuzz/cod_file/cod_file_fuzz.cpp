// Any bytes as a .cod file: the parse either gives a map whose every line names a file it
// holds, or a reason; it never reads outside the bytes.
//   fuzz_cod_file fuzz/cod_file/corpus

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cod_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  std::optional<cod::CodFile> cod = cod::parse(std::span(data, size), error);
  if (!cod) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const cod::Line& line : cod->lines) {
    if (line.file >= cod->files.size()) __builtin_trap();
    if (line.code && cod->line_at(line.address) == nullptr) __builtin_trap();
  }
  for (const cod::Symbol& symbol : cod->symbols)
    if (cod->symbol(symbol.name) == nullptr) __builtin_trap();
  return 0;
}
