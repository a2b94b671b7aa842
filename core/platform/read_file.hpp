#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace brindle::platform {

// The whole content of a regular file of at most `max_bytes`. Failures are Io errors: the
// system's text, e.g. "No such file or directory (os error 2)", a folder "Is a directory (os
// error 21)"; "{path} is not a regular file" for anything else that is no file (a FIFO would
// hold the read until someone writes to it, /dev/zero would never end it); and "{path} is larger
// than {max_bytes}, the most it may hold" past the cap. Nothing past the cap is read.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// For a state file read later than the start (or whose failure to read counts as no content):
// none is fine; a folder, anything else that is no regular file, and one over `max_bytes` are
// refused with the errors read_file gives for them, as is a path the system cannot follow.
Result<void> check_state_file(const std::filesystem::path& path, std::size_t max_bytes);

namespace detail {
CoreError not_a_regular_file(const std::filesystem::path& path);
CoreError larger_than(const std::filesystem::path& path, std::size_t max_bytes);
} // namespace detail

} // namespace brindle::platform
