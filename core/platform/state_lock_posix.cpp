#include "core/platform/state_lock.hpp"

#include "core/platform/fd_io_posix.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace brindle::platform {

namespace {

// What a holder wrote is a couple of short lines; more is no lock file of ours.
constexpr std::size_t max_content_bytes = 4096;

} // namespace

Result<std::variant<StateLock, StateLockHolder>>
StateLock::take(const std::filesystem::path& file) {
  // Close-on-exec: a child that outlived the service (it never should) must not keep the folder
  // locked. No O_TRUNC: a start that is refused leaves the holder's text alone. O_NOFOLLOW and
  // O_NONBLOCK: the lock file is ours, never a link or a FIFO that would hold the start.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0)
    return CoreError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return CoreError::from_errno(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return CoreError::io(file.string() + " is not a regular file");
  }
  // flock, not fcntl: a POSIX record lock would be dropped by closing any other descriptor of the
  // same file in this process, and is not tied to the open file a child could inherit.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      return CoreError::from_errno(error);
    }
    auto text = read_to_end(fd, max_content_bytes);
    ::close(fd);
    return std::variant<StateLock, StateLockHolder>(
        detail::parse_state_lock_content(text ? std::string_view(*text) : std::string_view()));
  }
  StateLock lock(fd);
  // What a dead holder wrote goes: from now on the file speaks of this process.
  if (auto written = lock.write_content(detail::state_lock_content(::getpid(), {})); !written)
    return written.error();
  return std::variant<StateLock, StateLockHolder>(std::move(lock));
}

Result<void> StateLock::write_content(std::string_view content) {
  int fd = static_cast<int>(handle_);
  // Written in place (a rename would put the text in a file nobody holds the lock on); a reader
  // that meets it half written sees no address, which it can say.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, content))
    return CoreError::from_errno(errno);
  return {};
}

Result<void> StateLock::record_address(std::string_view address) {
  return write_content(detail::state_lock_content(::getpid(), address));
}

StateLock::StateLock(StateLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

StateLock::~StateLock() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

} // namespace brindle::platform
