#pragma once
// A core holding a short program at word 0 (the rest of program memory NOPs), for the tests of
// the peripherals, which set their registers before it runs and step it.

#include <cstdint>
#include <vector>

#include "core/pic_core.h"

namespace pic_test {

struct LoadedCore {
  pic::PicCore core;
  explicit LoadedCore(const std::vector<uint16_t>& words) {
    core.load(0, std::vector<uint16_t>(pic::PROGRAM_WORDS, 0x0000));
    core.load(0, words);
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) core.step();
  }
};

}  // namespace pic_test
