/*
 * Asks the operating system for the running program's path: Windows fills a buffer that grows
 * until the path fits, elsewhere the /proc/self/exe link is read.
 */
#include "core/platform/executable_path.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <cerrno>
#endif

namespace brindle::platform {

Result<std::filesystem::path> current_executable_path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return CoreError::io("the program's own path is unknown (os error " +
                           std::to_string(GetLastError()) + ")");
    // A result equal to the buffer size means truncation, so 260 characters grow to 520, then
    // 1040.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return CoreError::from_error_code(ec);
  return path;
#endif
}

} // namespace brindle::platform
