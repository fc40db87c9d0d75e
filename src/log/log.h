#pragma once
// The log routines: time-stamped lines in the user's log pane.
//
// A line is "HH:MM:SS " (local time), the printf-formatted message in the chosen language (the
// format, or the one text logged as "%s", looked up in the catalogue: i18n/i18n.h) (at most
// 2,047 bytes) and CR LF. ui_log serves the user-interface thread and empties a pane that holds
// more than 4,096 lines first; worker_log serves worker threads with a limit of 1,024 lines.

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "log/log_pane.h"

inline constexpr int UI_LOG_LINE_LIMIT = 4096;
inline constexpr int WORKER_LOG_LINE_LIMIT = 1024;
inline constexpr size_t LOG_MESSAGE_MAX = 2047;

// printf into the 2,048-byte message buffer: output past 2,047 bytes is cut, and a UTF-8
// character cut in half at the end is dropped so that the pane never shows a broken one.
std::string format_log_message(const char* format, va_list args);
std::string make_log_line(const platform::LocalTime& time, std::string_view message);

void ui_log(logging::LogPane& pane, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void worker_log(logging::LogPane& pane, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
// The sender threads' failure texts ("发送错误!\n"...): written as a line of its own, time
// stamp and CR LF included, after what the pane holds (the pane is not emptied for it).
void set_log_text(logging::LogPane& pane, std::string_view text);
