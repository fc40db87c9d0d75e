// Any bytes as a gputils COFF file: the read either gives symbols of the three kinds it knows,
// or a reason; it never reads outside the bytes.
//   fuzz_coff_file fuzz/coff_file/corpus

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "coff_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto symbols = coff::symbols(std::span(data, size), error);
  if (!symbols) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const cod::Symbol& s : *symbols)
    if (s.type != cod::SYM_ADDRESS && s.type != cod::SYM_REGISTER && s.type != cod::SYM_CONSTANT) __builtin_trap();
  return 0;
}
