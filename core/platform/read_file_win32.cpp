/*
 * Reads a disk file in pieces of up to 64 KiB, giving up once the content exceeds the cap.
 */
#include "core/platform/read_file.hpp"

#include "core/platform/windows_text.hpp"

namespace brindle::platform {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  auto last_error = [] { return win_error(GetLastError()); };
  if (file == INVALID_HANDLE_VALUE)
    return last_error();
  // A named pipe or a device could hold the read for ever, or never end it.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return detail::not_a_regular_file(path);
  }
  std::string content;
  char buffer[65536];
  // With a cap of 100000, full reads bring 65536 and then 131072 bytes; the loop ends there and
  // the size check refuses the file.
  while (content.size() <= max_bytes) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      // Taken before CloseHandle, which may overwrite the thread's last error.
      CoreError error = last_error();
      CloseHandle(file);
      return error;
    }
    if (got == 0)
      break;
    content.append(buffer, got);
  }
  CloseHandle(file);
  if (content.size() > max_bytes)
    return detail::larger_than(path, max_bytes);
  return content;
}

} // namespace brindle::platform
