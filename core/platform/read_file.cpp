#include "core/platform/read_file.hpp"

#include <cerrno>

#ifdef _WIN32
#include "core/platform/windows_text.hpp"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace brindle::platform {

#ifdef _WIN32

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

#else

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return CoreError::from_errno(errno);
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      int error = errno;
      ::close(fd);
      return CoreError::from_errno(error);
    }
    if (got == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

#endif

} // namespace brindle::platform
