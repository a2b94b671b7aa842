#include "core/platform/read_file.hpp"

#include "core/platform/windows_text.hpp"

namespace brindle::platform {

Result<std::string> read_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  auto last_error = [] { return win_error(GetLastError()); };
  if (file == INVALID_HANDLE_VALUE)
    return last_error();
  std::string content;
  char buffer[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      CoreError error = last_error();
      CloseHandle(file);
      return error;
    }
    if (got == 0)
      break;
    content.append(buffer, got);
  }
  CloseHandle(file);
  return content;
}

} // namespace brindle::platform
