#include <gtest/gtest.h>

#include <string_view>

#include "image/cksum.h"

namespace {

uint16_t cksum_of(std::string_view text, uint16_t initial = 0xFFFF) {
  return image::cksum(reinterpret_cast<const uint8_t*>(text.data()), text.size(), initial);
}

TEST(Cksum, IsModbusCrcWithBytesExchanged) {
  EXPECT_EQ(cksum_of("123456789"), 0x374B);
  EXPECT_EQ(cksum_of(""), 0xFFFF);
  // Initial 0 is CRC-16/ARC, whose check value is 0xBB3D.
  EXPECT_EQ(cksum_of("123456789", 0x0000), 0x3DBB);
}

}  // namespace
