#include "core/platform/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace brindle::platform {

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

} // namespace brindle::platform
