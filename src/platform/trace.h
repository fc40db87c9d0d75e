#pragma once
// The developer's debug trace: short English lines with the source file and line, written to
// stderr while tracing is on (vuv --trace). It never reaches the user's log pane.

#include <atomic>
#include <functional>
#include <string_view>

namespace platform {

void set_trace_enabled(bool on);
bool trace_enabled();

// Receives every trace line (already formatted, without file and line) as well as stderr;
// tests use it to see what a component traced. Pass nullptr to remove. Not thread-safe to
// change while other threads trace.
void set_trace_listener(std::function<void(std::string_view)> listener);

void trace(const char* file, int line, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));

}  // namespace platform

#define VUV_TRACE(...) ::platform::trace(__FILE__, __LINE__, __VA_ARGS__)
