#include "log/log.h"

#include <cstdio>
#include <cstring>

#include "i18n/i18n.h"

std::string format_log_message(const char* format, va_list args) {
  char buffer[LOG_MESSAGE_MAX + 1];
  // The format is the text as the code holds it; the reader gets it in the chosen language. A
  // text of the code logged whole ("%s") is translated too; a composed one has no entry.
  va_list copy;
  va_copy(copy, args);
  int wanted = std::strcmp(format, "%s") == 0
                   ? std::snprintf(buffer, sizeof buffer, "%s", i18n::tr(va_arg(copy, const char*)))
                   : std::vsnprintf(buffer, sizeof buffer, i18n::tr(format), copy);
  va_end(copy);
  if (wanted < 0) return {};
  size_t length = std::min<size_t>(size_t(wanted), LOG_MESSAGE_MAX);
  if (size_t(wanted) > LOG_MESSAGE_MAX) {
    // Step back over a trailing, incomplete UTF-8 sequence.
    size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(buffer[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
      unsigned char lead = static_cast<unsigned char>(buffer[start - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && length - (start - 1) < need) length = start - 1;
    }
  }
  return std::string(buffer, length);
}

std::string make_log_line(const platform::LocalTime& time, std::string_view message) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d ", time.hour % 100, time.minute % 100, time.second % 100);
  std::string line(prefix);
  line.append(message);
  line.append("\r\n");
  return line;
}

namespace {
void log_with_limit(logging::LogPane& pane, int limit, const char* format, va_list args) {
  platform::LocalTime now = platform::local_time();
  std::string message = format_log_message(format, args);
  pane.append_line(make_log_line(now, message), limit);
}
}  // namespace

void ui_log(logging::LogPane& pane, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_with_limit(pane, UI_LOG_LINE_LIMIT, format, args);
  va_end(args);
}

void worker_log(logging::LogPane& pane, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_with_limit(pane, WORKER_LOG_LINE_LIMIT, format, args);
  va_end(args);
}

void set_log_text(logging::LogPane& pane, std::string_view text) {
  const std::string message(text);
  worker_log(pane, "%s", message.c_str());
}
