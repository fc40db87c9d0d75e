/*
 * Plays the host's side of the OTP download and the firmware update against any HostCalls, and
 * builds the programs, information blocks and devices the tests need. Both senders work in steps:
 * data goes out in pieces, a command then makes the device use them, and step_answer waits for the
 * resulting status. Every report read on the way is appended to the returned list, and the first
 * step that fails or stays silent ends the sequence, so the list shows how far the device got.
 */
#include "emulator_fixture.h"

#include <unistd.h>

#include <algorithm>

#include "image/cksum.h"
#include "model/scenario.h"

namespace emu_test {
namespace {

constexpr int PIECE = 256;
// Counted in bytes: 0x2000 bytes are 4096 words, so an 8K program takes two blocks and every
// smaller size takes one.
constexpr int BLOCK = 0x2000;
constexpr int FLASH_BLOCK = 0x800;

// Waits for the answer to one step: statuses until one that is not an intermediate "written".
bool step_answer(HostCalls& host, std::vector<Report>& out, uint8_t success, int timeout_ms) {
  Report r;
  // The timeout runs anew for each report, not once for the whole step.
  while (host.reports().next(r, timeout_ms)) {
    // Recorded before any filtering, so the failing status is in the list too.
    out.push_back(r);
    if (r[0] != emu::KIND_STATUS) continue;
    if (r[2] == emu::ST_OTP_WRITTEN || r[2] == emu::ST_IFEN_WRITTEN) continue;
    return r[2] == success;
  }
  // Silence counts as failure, but adds nothing to the list.
  return false;
}

}  // namespace

Program make_program(const Place& place, uint32_t seed) {
  Program p;
  uint32_t x = seed * 2654435761u + 1;
  for (auto& w : p.words) {
    x = x * 1103515245u + 12345u;
    // Takes bits 8 to 21, since the low bits of such a generator repeat quickly. The mask leaves
    // bit 14 clear, so no generated word carries a breakpoint.
    w = uint16_t((x >> 8) & 0x3FFF);
  }
  p.config = place.config;
  p.otp_size = place.otp_size;
  p.burn_offset = place.burn_offset;
  return p;
}

std::array<uint16_t, 32> info_block(const std::array<uint16_t, 3>& config) {
  std::array<uint16_t, 32> b;
  b.fill(0x3FFF);
  b[0] = 0x2C41;
  b[1] = 0x2231;
  b[2] = 0x1B43;
  b[3] = 0x1832;
  for (int i = 0; i < 3; ++i) b[size_t(6 + i)] = config[size_t(i)] & 0x3FFF;
  uint16_t s = 0;
  // Words 0 to 3 stay outside the sum. With all three configuration words 0x3FFF, eleven times
  // 0x3FFF leaves 0x3FF5 in the low 14 bits, and word 15 becomes 0x000A.
  for (int i = 4; i <= 14; ++i) s = uint16_t(s + b[size_t(i)]);
  b[15] = uint16_t(0x3FFF - (s & 0x3FFF));
  return b;
}

std::vector<Report> burn(HostCalls& host, const Program& program, const BurnOptions& options) {
  std::vector<Report> out;
  if (host.qen_write({0x18}) != 0 || !step_answer(host, out, emu::ST_OTP_INIT_OK, options.step_timeout_ms)) return out;
  std::vector<uint8_t> bytes(program.otp_size * 2u);
  for (size_t i = 0; i < program.otp_size; ++i) {
    bytes[2 * i] = uint8_t(program.words[i]);
    bytes[2 * i + 1] = uint8_t(program.words[i] >> 8);
  }
  int remaining = int(bytes.size()), sent = 0, piece_number = 0;
  // Keeps the latest 0x19 command, because 0x1A repeats its address and length.
  uint8_t last[5] = {};
  while (remaining > 0) {
    const int block = std::min(remaining, BLOCK);
    remaining -= block;
    for (int at = 0; at < block; at += PIECE, ++piece_number) {
      const int length = std::min(PIECE, block - at);
      // A piece that does not go out ends the download, as the host's send failure does.
      if (piece_number != options.skip_piece && host.otp_send(uint16_t(at), &bytes[size_t(sent + at)], length) != 0)
        return out;
    }
    // burn_offset counts words while sent counts bytes. 4K position 1 thus asks for 0x1000 >> 1 =
    // 0x0800, and the second 8K block for 0x2000 >> 1 = 0x1000.
    const uint16_t a = uint16_t((program.burn_offset + sent) >> 1);
    const uint16_t l = uint16_t(block >> 1);
    sent += block;
    const uint8_t command[5] = {0x19, uint8_t(a), uint8_t(a >> 8), uint8_t(l), uint8_t(l >> 8)};
    std::copy(command, command + 5, last);
    if (host.qen_write({command, command + 5}) != 0 ||
        !step_answer(host, out, emu::ST_CHIP_VERIFIED, options.step_timeout_ms))
      return out;
  }
  const auto info = info_block(program.config);
  uint8_t info_bytes[64];
  for (int i = 0; i < 32; ++i) {
    info_bytes[2 * i] = uint8_t(info[size_t(i)]);
    info_bytes[2 * i + 1] = uint8_t(info[size_t(i)] >> 8);
  }
  last[0] = 0x1A;
  if (host.otp_send(0, info_bytes, 64) == 0 && host.qen_write({last, last + 5}) == 0)
    step_answer(host, out, emu::ST_IFEN_VERIFIED, options.step_timeout_ms);
  return out;
}

std::vector<Report> update_firmware(HostCalls& host, const std::vector<uint8_t>& file, int corrupt_block,
                                    int step_timeout_ms) {
  std::vector<Report> out;
  std::vector<uint8_t> image(file);
  // Rounds up to whole blocks: 5000 bytes become 6144, and an empty file stays empty, so only the
  // close is sent.
  image.resize((file.size() + FLASH_BLOCK - 1) / FLASH_BLOCK * FLASH_BLOCK, 0xFF);
  for (size_t f = 0, n = 0; f < image.size(); f += FLASH_BLOCK, ++n) {
    uint16_t c = host_cksum(&image[f], FLASH_BLOCK);
    // Only the checksum is altered; the block's data still goes out intact.
    if (int(n) == corrupt_block) c ^= 0x0101;
    for (int at = 0; at < FLASH_BLOCK; at += PIECE) EXPECT_EQ(host.otp_send(uint16_t(at), &image[f + size_t(at)], PIECE), 0);
    if (host.qen_iap(5, uint16_t(f), FLASH_BLOCK, c) != 0 || !step_answer(host, out, emu::ST_FLASH_PROGRAMMED, step_timeout_ms))
      return out;
  }
  // Length and checksum cover the file without its padding. A length of 0x10000 wraps to 0 in the
  // 16-bit field.
  if (host.qen_iap(6, 0, uint16_t(file.size()), host_cksum(file.data(), file.size())) == 0)
    step_answer(host, out, emu::ST_FLASH_PROGRAMMED, step_timeout_ms);
  return out;
}

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "emu-" + std::to_string(::getpid()) + "-" + name;
}

std::vector<uint8_t> codes(const std::vector<Report>& reports) {
  std::vector<uint8_t> c;
  for (const Report& r : reports) c.push_back(r[2]);
  return c;
}

uint16_t le16(const Report& r, size_t at) { return uint16_t(r[at] | r[at + 1] << 8); }

uint16_t host_cksum(const uint8_t* bytes, size_t length) { return image::cksum(bytes, length, 0xFFFF); }

std::unique_ptr<emu::Device> device_for(const std::string& scenario_text, std::shared_ptr<emu::TraceSink> trace) {
  emu::Scenario scenario;
  std::string error;
  EXPECT_TRUE(emu::parse_scenario(scenario_text, "test", scenario, &error)) << error;
  auto device = emu::make_device(scenario, std::move(trace), &error);
  EXPECT_TRUE(device) << error;
  // EXPECT_TRUE does not leave the function, so this check keeps on_open from being called on a
  // null device.
  if (device) {
    EXPECT_EQ(device->on_open(), 0);
  }
  return device;
}

}  // namespace emu_test
