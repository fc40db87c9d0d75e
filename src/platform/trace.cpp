/*
 * Formats a trace line once and hands it to the listener, to stderr, or to both. The listener
 * works even while tracing is off, and it gets the bare text; only stderr gets the file name and
 * line number.
 */
#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace platform {
namespace {
std::atomic<bool> enabled{false};
std::mutex listener_mutex;
std::function<void(std::string_view)> listener;
}  // namespace

void set_trace_enabled(bool on) { enabled = on; }
bool trace_enabled() { return enabled; }

void set_trace_listener(std::function<void(std::string_view)> l) {
  std::lock_guard lock(listener_mutex);
  listener = std::move(l);
}

void trace(const char* file, int line, const char* format, ...) {
  // Held while the listener runs, so a listener must not trace or replace itself.
  std::unique_lock lock(listener_mutex);
  if (!enabled && !listener) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  // Text beyond 2047 bytes is cut off.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (listener) listener(text);
  lock.unlock();
  if (!enabled) return;
  std::string_view base(file);
  if (auto slash = base.find_last_of('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // One write per line so that lines from several threads do not interleave.
  std::string out = std::string(base) + "(" + std::to_string(line) + "): " + text;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace platform
