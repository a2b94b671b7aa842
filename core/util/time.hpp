#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();
// RFC 3339 in UTC with "Z"; a fraction of 3, 6 or 9 digits only when the nanoseconds are non-zero.
std::string format_rfc3339(Timestamp t);
// The most characters format_rfc3339 writes: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
inline constexpr std::size_t rfc3339_max_size = 30;
// format_rfc3339's text into `out`, which has room for rfc3339_max_size characters; its length.
// For writers of many times, which need no string of their own for each.
std::size_t write_rfc3339(Timestamp t, char* out);
// Accepts any offset and converts to UTC; none when the text is not an RFC 3339 date-time.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

} // namespace brindle
