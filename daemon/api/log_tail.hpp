#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace brindle::daemon::api {

inline constexpr std::size_t kLogTailLines = 600;

// The last `count` lines of a log file, joined by "\n": a line ends at "\n" (one "\r" before it
// dropped), a last line without "\n" counts, invalid UTF-8 reads as U+FFFD. Reads only the end of
// the file. A file that cannot be read gives "".
std::string read_log_tail(const std::filesystem::path& file, std::size_t count);

} // namespace brindle::daemon::api
