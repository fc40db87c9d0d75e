// Any bytes as a stimulus file, in the text format or as a VCD (the first byte that is not blank
// chooses): the read either gives a timeline or one line with the place and the reason, and the
// timeline it gives is in cycle order and names only the part's pins and channels.
//   fuzz_stimulus -dict=fuzz/stimulus/stimulus.dict fuzz/stimulus/corpus

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/stimulus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  emu::Stimulus stimulus;
  std::string error;
  // 20 MHz, so that times in a VCD and in s, ms, us, ns turn into cycles.
  if (!emu::parse_stimulus(text, "f", 20'000'000, stimulus, &error)) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  // Take in slices as the run loop does, a bounded number of events (clocks may never end).
  std::vector<emu::StimulusEvent> events;
  uint64_t last = 0;
  for (int slice = 0; slice < 64 && events.size() < 4096; ++slice) {
    const uint64_t next = stimulus.next_event_cycle();
    if (next == emu::NO_MORE_EVENTS) break;
    if (next < last || next > emu::STIMULUS_LAST_CYCLE) __builtin_trap();
    const size_t before = events.size();
    stimulus.take_until(next + 1000, events);
    if (events.size() == before) __builtin_trap();  // the event it announced was not given
    for (size_t i = before; i < events.size(); ++i) {
      const emu::StimulusEvent& e = events[i];
      if (e.cycle < last || e.cycle > next + 1000) __builtin_trap();
      last = e.cycle;
      if (e.kind == emu::StimulusEvent::Kind::pin && !emu::pin_by_name(emu::pin_name(e.pin))) __builtin_trap();
      if (e.kind == emu::StimulusEvent::Kind::analog &&
          (e.channel >= emu::ANALOG_CHANNELS || e.millivolts > emu::ANALOG_MAX_MILLIVOLTS))
        __builtin_trap();
    }
  }
  return 0;
}
