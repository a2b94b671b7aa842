#pragma once

#include "core/log.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The layout of one service log line, shared by the console and the file:
//   2025-03-07T09:05:01.004200Z  INFO brindled::api: request failed error=...
namespace brindle::daemon {

using LogClock = std::chrono::system_clock;

// Year-month-day "T" hour:minute:second "." microseconds "Z"; "<unknown time>" without a time.
std::string format_log_time(std::optional<LogClock::time_point> time);

// The most of one message or field value a line carries; the rest is left out with a mark saying
// how much. Server answers and command output can be megabytes, and are logged on every pass.
inline constexpr std::size_t log_value_limit = 4096;

// Appends `text` with invalid UTF-8 replaced by U+FFFD and every control character escaped, so
// that nothing in it can start a line of its own or drive a terminal: LF, CR and tab as "\n",
// "\r", "\t", the other C0 controls and DEL as "\x1b" etc., U+0080..U+009F as "\u{80}" etc.
void append_log_text(std::string& out, std::string_view text);

// Appends `text` as a double-quoted debug string: quotes, backslashes, tab, CR, LF and NUL escaped
// with a backslash, every other control character as "\u{..}", invalid UTF-8 as U+FFFD.
void append_log_quoted(std::string& out, std::string_view text);

// One complete line ending in "\n", its only line feed; with `colour`, terminal attribute codes
// around its parts. The message and each value are cut to log_value_limit bytes.
std::string format_log_line(const log::Record& record, std::optional<LogClock::time_point> time,
                            bool colour);

} // namespace brindle::daemon
