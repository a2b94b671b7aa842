#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace brindle::platform {

// The absolute path of the running program's own executable (links resolved on Linux).
Result<std::filesystem::path> current_executable_path();

} // namespace brindle::platform
