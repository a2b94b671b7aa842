#include "core/platform/read_file.hpp"

#include "core/platform/fd_io_posix.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace brindle::platform {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes; for a regular
  // file it changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return CoreError::from_errno(errno);
  struct stat st {};
  std::optional<CoreError> refused;
  if (::fstat(fd, &st) != 0)
    refused = CoreError::from_errno(errno);
  else if (S_ISDIR(st.st_mode))
    refused = CoreError::from_errno(EISDIR);
  else if (!S_ISREG(st.st_mode))
    refused = detail::not_a_regular_file(path);
  if (refused) {
    ::close(fd);
    return *refused;
  }
  auto content = read_to_end(fd, max_bytes);
  ::close(fd);
  if (content && content->size() > max_bytes)
    return detail::larger_than(path, max_bytes);
  return content;
}

} // namespace brindle::platform
