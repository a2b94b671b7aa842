#pragma once

// Reading and writing whole contents through a file descriptor, for the POSIX side of the platform
// layer and the service's POSIX-only code: never included by a file the Windows build compiles.

#include "core/result.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <unistd.h>

namespace brindle::platform {

// Writes all of `data`, going on after an interrupted or partial write. False on any other failure,
// with errno telling which.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What `fd` holds from its offset to its end, or its first `limit` bytes and one more when there is
// more, so that the caller can tell a content over its limit. The descriptor stays open.
inline Result<std::string>
read_to_end(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::string content;
  char buffer[65536];
  while (content.size() <= limit) {
    std::size_t room = std::min(sizeof buffer - 1, limit - content.size()) + 1;
    ssize_t got = ::read(fd, buffer, room);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return CoreError::from_errno(errno);
    }
    if (got == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

} // namespace brindle::platform
