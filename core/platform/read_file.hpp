#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace brindle::platform {

// The whole content of a file. Failures are Io errors with the system's text, e.g.
// "No such file or directory (os error 2)"; a folder fails with "Is a directory (os error 21)".
Result<std::string> read_file(const std::filesystem::path& path);

} // namespace brindle::platform
