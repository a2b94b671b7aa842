/*
 * Asks Windows for the running program's path, retrying with a larger buffer until the whole path
 * fits.
 */
#include "core/platform/executable_path.hpp"

#include <windows.h>

#include <string>

namespace brindle::platform {

Result<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return CoreError::io("the program's own path is unknown (os error " +
                           std::to_string(GetLastError()) + ")");
    // A truncated path reports the full buffer size, so only a smaller count is complete; it
    // excludes the terminator.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace brindle::platform
