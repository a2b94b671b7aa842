#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace brindle::daemon::api {

inline constexpr std::size_t log_tail_lines = 600;

// The last `count` lines of a log file, joined by "\n": a line ends at "\n" (one "\r" before it
// dropped), a last line without "\n" counts, invalid UTF-8 reads as U+FFFD. When the file holds
// fewer lines, the rest come from the end of the file before it, `file` + ".1". Reads only the
// end of the files, in time proportional to what it returns. A file that cannot be read gives "".
std::string read_log_tail(const std::filesystem::path& file, std::size_t count);

} // namespace brindle::daemon::api
