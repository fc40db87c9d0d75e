// A production chip against a plain burn of the same file, on the in-process virtual emulator
// with the window's timing: the job's burn adds the blank check, the serial number's
// reservation in the record store, its words and the record (each synced to disk). Runs
// alternate, each on a fresh chip; prints the medians, their ratio and the goal (<= 1.02), for the
// shortest burn (1K) and a usual one (4K).
//   bench_production [RUNS]   (9 by default)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "image/program_image.h"
#include "line/job_line.h"
#include "log/log_pane.h"
#include "model/otp_chip.h"
#include "model/usb_device.h"
#include "production/job.h"
#include "session/burn_service.h"
#include "session/production_burn.h"
#include "table.h"
#include "usb/report.h"
#include "usb/virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double GOAL = 1.02;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A program of the mode's words at position 0, three of them RETLW words for the serial number.
std::string program_hex(emu::OtpMode mode, size_t count) {
  const image::ConfigWords c = emu::encode_place({0x3FFF, 0x3FFF, 0x3FFF}, {mode, 0});
  std::vector<uint16_t> words(count);
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t((i * 7 + 3) & 0x3FFF);
  for (size_t a : {0x10, 0x11, 0x12}) words[a] = 0x3400;
  std::string hex;
  auto record = [&](unsigned address, const std::vector<uint16_t>& data) {
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X00", unsigned(data.size() * 2), address);
    std::string line = text;
    unsigned sum = unsigned(data.size() * 2) + (address >> 8) + (address & 0xFF);
    for (uint16_t w : data)
      for (unsigned b : {w & 0xFFu, unsigned(w) >> 8}) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
      }
    std::snprintf(text, sizeof text, "%02X\r\n", -sum & 0xFF);
    hex += line + text;
  };
  for (size_t at = 0; at < words.size(); at += 8) record(unsigned(at * 2), {words.begin() + long(at), words.begin() + long(at + 8)});
  record(0x4000, {c[0], c[1], c[2]});
  return hex + ":00000001FF\r\n";
}

// The medians of runs alternating burns of each kind in mode; its row. 0 when all burned.
int measure(emu::OtpMode mode, size_t count, const char* name, int runs) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vuv-bench-production-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::create_directories(dir);
  const std::string hex = (dir / "prog.hex").string();
  std::ofstream(hex, std::ios::binary) << program_hex(mode, count);
  std::ofstream(dir / "emu.ini") << "";

  image::ImageBuffer buffer{};
  image::ProgramImage program(buffer);
  logging::TextLogPane pane;
  if (program.load(hex, pane) != image::LoadStatus::loaded) return std::fprintf(stderr, "the program does not load\n"), 1;
  production::JobSettings settings;
  settings.serial.source = production::SerialSource::counter;
  settings.serial.width = 6;
  settings.serial.encoding = production::SerialEncoding::retlw;
  settings.serial.words = {0x10, 0x11, 0x12};
  settings.station = "bench";
  settings.records = (dir / "records.sqlite").string();
  const production::JobLoad written = production::write_job((dir / "job.json").string(), hex, program, settings);
  if (!written.ok()) return std::fprintf(stderr, "%s\n", written.error.c_str()), 1;

  auto bus = std::make_shared<usb::VirtualBus>("");
  std::string error;
  auto emulator = emu::PluggedEmulator::plug(bus, (dir / "emu.ini").string(), "", &error, "bench");
  if (!emulator) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  session::ChipMemories memories;
  session::EmulatorSession session(bus, bus->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID).at(0), memories.of("bench"),
                                   programming::Timing{});
  if (session.connect() != session::Connection::ready) return std::fprintf(stderr, "the emulator is not ready\n"), 1;

  line::JobRun run;
  run.job = written.job;
  run.name = "bench";
  run.store_path = settings.records;
  records::Store::Opened store = records::Store::open(run.store_path);
  if (!store.store) return std::fprintf(stderr, "%s\n", store.error.c_str()), 1;
  line::JobLine job_line(run, std::move(store.store));
  const programming::BurnJob plain = session::job_of(program, hex, programming::Requester::batch);

  // A new chip in the socket, as the operator puts it in: the session hears of it.
  auto fresh_chip = [&] {
    emulator->model().swap_chip();
    session.wait_chip_inserted(nullptr);
  };
  std::vector<double> plain_ms, job_ms;
  for (int r = 0; r < runs; ++r) {
    fresh_chip();
    auto start = Clock::now();
    const session::BurnOutcome outcome = session::burn(session, {plain, {}, {}});
    plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    fresh_chip();
    start = Clock::now();
    const session::ChipResult chip = session::burn_chip(session, job_line, {});
    job_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!outcome.burned() || chip.record.result != "burned" || !chip.recorded)
      return std::fprintf(stderr, "run %d did not burn: %s / %s\n", r, chip.record.result.c_str(), chip.report.line.c_str()), 1;
  }
  // Where the difference goes: the blank check alone, and a reservation with its record alone.
  std::vector<double> blank_ms, store_ms;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    session.blank_check(plain.otp_size, plain.burn_offset);
    blank_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    std::string why;
    const auto serial = job_line.reserve("bench", why);
    session::AttemptRecord record;
    record.result = "refused";
    job_line.finish(serial, session::SerialDisposition::released, record, why);
    store_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("blank check %.2f ms, reservation and record %.2f ms\n", median(blank_ms), median(store_ms));
  const double p = median(plain_ms), j = median(job_ms), ratio = j / p;
  std::printf("%s burn, in-process emulator, %d runs each: plain %.1f ms, with blank check, serial number and record %.1f ms "
              "(ratio %.3f, goal <= %.2f)\n",
              name, runs, p, j, ratio, GOAL);
  bench::row(bench::text("%s production burn (blank check, serial, record) vs plain", name), bench::text("%.1f ms", j),
             bench::text("%.1f ms", p), ratio, bench::text("<= %.2f", GOAL), ratio <= GOAL ? 1 : 0);
  emulator.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // The shortest burn, where the job's own steps weigh most, and a usual one.
  return measure(emu::OtpMode::K1, 1024, "1K", runs) | measure(emu::OtpMode::K4, 4096, "4K", runs);
}
