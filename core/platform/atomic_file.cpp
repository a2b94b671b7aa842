#include "core/platform/atomic_file.hpp"

#include "core/util/uuid.hpp"

#include <cerrno>
#include <optional>
#include <string>

#ifdef _WIN32
#include "core/platform/windows_text.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brindle::platform {

namespace fs = std::filesystem;

namespace {

// Temporary files are named ".<file name>.<12 hex digits>.tmp" beside the file they replace.
constexpr std::size_t temp_random_bytes = 6;

// A name no other writer picks: random, so overlapping saves of one file never collide.
fs::path temp_name_for(const fs::path& target) {
  unsigned char bytes[temp_random_bytes];
  random_bytes(bytes, sizeof bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix += digits[b >> 4];
    suffix += digits[b & 0x0f];
  }
  // Built from the native name: on Windows, string() throws for a name the ANSI code page cannot
  // hold, and BRINDLE_CONFIG may name any file.
  fs::path name = ".";
  name += target.filename().native();
  name += "." + suffix + ".tmp";
  return target.parent_path() / name;
}

// Whether `name` is one that temp_name_for gives a file named `file_name`.
bool is_temp_name_for(const fs::path& name, const fs::path& file_name) {
  const auto& n = name.native();
  const auto& f = file_name.native();
  constexpr std::size_t digits = 2 * temp_random_bytes;
  auto is = [&](std::size_t at, char c) { return n[at] == static_cast<fs::path::value_type>(c); };
  if (f.empty() || n.size() != 1 + f.size() + 1 + digits + 4 || !is(0, '.') ||
      n.compare(1, f.size(), f) != 0 || !is(1 + f.size(), '.'))
    return false;
  for (std::size_t at = 2 + f.size(); at < 2 + f.size() + digits; ++at)
    if (!(n[at] >= '0' && n[at] <= '9') && !(n[at] >= 'a' && n[at] <= 'f'))
      return false;
  const std::size_t end = n.size() - 4;
  return is(end, '.') && is(end + 1, 't') && is(end + 2, 'm') && is(end + 3, 'p');
}

void remove_temp_files_beside(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path file_name = target.filename();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (is_temp_name_for(it->path().filename(), file_name) &&
        it->symlink_status(ignored).type() == fs::file_type::regular)
      fs::remove(it->path(), ignored);
  }
}

} // namespace

#ifdef _WIN32

namespace {

CoreError last_error() {
  return win_error(GetLastError());
}

} // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content,
                                   const AtomicWriteOptions& options) {
  fs::path target = path;
  if (options.create_parent && target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return CoreError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temp_name_for(target);
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS && attempt < 16)
        continue;
      return last_error();
    }
    const char* data = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
      DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
      DWORD written = 0;
      ok = WriteFile(file, data, chunk, &written, nullptr) != 0;
      data += written;
      left -= written;
    }
    ok = ok && FlushFileBuffers(file) != 0;
    CoreError error = ok ? CoreError::io("") : last_error();
    CloseHandle(file);
    if (ok && MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
      return {};
    if (ok)
      error = last_error();
    DeleteFileW(temp.c_str());
    return error;
  }
}

#else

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

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
    temp = temp_name_for(target);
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

#endif

void remove_leftover_temp_files(const fs::path& path) {
  remove_temp_files_beside(path);
#ifndef _WIN32
  if (auto target = resolve_links(path); target && *target != path)
    remove_temp_files_beside(*target);
#endif
}

} // namespace brindle::platform
