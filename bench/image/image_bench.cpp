// Loading a HEX file that fills the whole 64 KiB image, in MB/s of HEX text. The floor is one
// pass over the same text that only counts its line ends; the load should stay within a small
// factor of it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>

#include "image/hex_parser.h"
#include "image/program_image.h"
#include "image_test_support.h"
#include "table.h"

namespace {

// 16 data bytes a record, CR LF, as assemblers write them.
const std::string& full_image_hex() {
  static const std::string text = [] {
    std::mt19937 random(7);
    std::string hex = image_test::upper_address(0x0000);
    for (size_t address = 0; address < image::IMAGE_BYTES; address += 16) {
      std::vector<uint8_t> data(16);
      for (uint8_t& b : data) b = uint8_t(random());
      hex += image_test::hex_record(0x00, uint16_t(address), data);
    }
    return hex + image_test::END_RECORD;
  }();
  return text;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void BM_CountLineEndsFloor(benchmark::State& state) {
  const std::string& text = full_image_hex();
  for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CountLineEndsFloor);

void BM_ParseHex(benchmark::State& state) {
  const std::string& text = full_image_hex();
  auto buffer = std::make_unique<image::ImageBuffer>();
  for (auto _ : state) {
    image::HexResult result = image::parse_hex(bytes_of(text), *buffer);
    if (result.error != image::HexError::none || !result.bad_checksum_lines.empty()) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseHex);

// The whole load from memory: erase, parse, information block, decoding, masking.
void BM_LoadHex(benchmark::State& state) {
  const std::string& text = full_image_hex();
  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  for (auto _ : state) {
    logging::TextLogPane log;
    if (program.load_hex(bytes_of(text), log) != image::LoadStatus::loaded) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LoadHex);

// The same through the file, as the window loads it.
void BM_LoadFile(benchmark::State& state) {
  image_test::TempDir dir;
  const std::string& text = full_image_hex();
  std::string path = dir.file("image.hex", text);
  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  for (auto _ : state) {
    logging::TextLogPane log;
    if (program.load(path, log) != image::LoadStatus::loaded) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LoadFile);

}  // namespace

int main(int argc, char** argv) {
  auto results = bench::run_registered(argc, argv);
  const double floor = results["BM_CountLineEndsFloor"].bytes_per_second;
  for (const char* name : {"BM_LoadHex", "BM_LoadFile"}) {
    const double rate = results[name].bytes_per_second;
    bench::row(std::string("HEX load of a full 64 KiB image (") + (name[7] == 'H' ? "memory" : "file") + ")",
               bench::text("%.0f MB/s", rate / 1e6), bench::text("line-end count %.0f MB/s", floor / 1e6),
               floor / rate, "-", -1);
  }
  return 0;
}
