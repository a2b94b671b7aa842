#include "core/platform/read_file.hpp"

#include "core/platform/fd_io_posix.hpp"

#include <cerrno>
#include <fcntl.h>

namespace brindle::platform {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return CoreError::from_errno(errno);
  auto content = read_to_end(fd);
  ::close(fd);
  return content;
}

} // namespace brindle::platform
