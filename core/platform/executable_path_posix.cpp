/*
 * Reads the /proc/self/exe link to find the running program, turning a failed read into an error
 * result.
 */
#include "core/platform/executable_path.hpp"

#include <cerrno>

namespace brindle::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return CoreError::from_error_code(ec);
  return path;
}

} // namespace brindle::platform
