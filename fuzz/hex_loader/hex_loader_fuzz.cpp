// Any bytes as the emulation file: the load either succeeds or logs why not, and never reads
// or writes outside its buffers.
//   fuzz_hex_loader -dict=fuzz/hex_loader/hex.dict fuzz/hex_loader/corpus

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/program_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static image::ImageBuffer buffer;
  static image::ProgramImage program(buffer);
  logging::TextLogPane log;
  image::LoadStatus status = program.load_hex(std::span(data, size), log);
  if (status == image::LoadStatus::loaded) {
    // A successful load leaves every word within 14 bits.
    for (size_t w = 0; w < image::IMAGE_WORDS; ++w)
      if (buffer.word(w) > image::WORD_MASK) __builtin_trap();
  }
  return 0;
}
