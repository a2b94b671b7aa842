#include "core/platform/atomic_file.hpp"

#include "core/platform/fd_io_posix.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace brindle::platform {

namespace fs = std::filesystem;

namespace {

// Follows a chain of symbolic links to the file they finally name (which need not exist yet).
Result<fs::path> resolve_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return path;
      return CoreError::from_errno(errno);
    }
    if (!S_ISLNK(st.st_mode))
      return path;
    std::error_code ec;
    fs::path link = fs::read_symlink(path, ec);
    if (ec)
      return CoreError::from_error_code(ec);
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return CoreError::from_errno(ELOOP);
}

} // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content,
                                   const AtomicWriteOptions& options) {
  fs::path target = path;
  std::optional<mode_t> keep_mode;
  if (options.preserve_existing || options.follow_links) {
    auto resolved = resolve_links(path);
    if (!resolved)
      return resolved.error();
    target = *resolved;
  }
  struct stat st;
  if (options.preserve_existing && stat(target.c_str(), &st) == 0)
    keep_mode = st.st_mode & 07777;
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (options.create_parent) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return CoreError::from_error_code(ec);
  }

  // Secret files and preserved modes start at 0600, so no byte is ever readable by others; the
  // kept mode is applied before the content is written.
  mode_t create_mode = options.secret || keep_mode ? 0600 : 0666;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = detail::temp_name_for(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 16))
      return CoreError::from_errno(errno);
  }

  auto fail = [&](int error) -> Result<void> {
    if (fd >= 0)
      ::close(fd);
    ::unlink(temp.c_str());
    return CoreError::from_errno(error);
  };
  if (keep_mode && !options.secret && ::fchmod(fd, *keep_mode) != 0)
    return fail(errno);
  if (!write_all(fd, content) || ::fsync(fd) != 0)
    return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0)
    return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(errno);

  // Make the rename itself durable; a failure here cannot undo it and is not worth reporting.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void remove_leftover_temp_files(const fs::path& path) {
  detail::remove_temp_files_beside(path);
  if (auto target = resolve_links(path); target && *target != path)
    detail::remove_temp_files_beside(*target);
}

} // namespace brindle::platform
