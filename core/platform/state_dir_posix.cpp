/*
 * Finds the user's configuration folder from the environment, then from the password database, and
 * creates a state folder private to its owner. Nothing is cached, so each lookup reads the
 * environment again.
 */
#include "core/platform/state_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brindle::platform {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset; the password entry of the real user id is then used.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, hence the fallback size. The strings in pw
  // point into this buffer, so it must outlive the copy into a path.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

} // namespace

std::optional<fs::path> roaming_app_data_dir() {
  // Relative values are to be ignored, as the XDG base-directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg);
  if (auto home = home_dir())
    return *home / ".config";
  return std::nullopt;
}

Result<void> create_state_dir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    // Parents get the default mode; only the last folder is made 0700.
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
      return CoreError::from_error_code(ec);
  }
  if (::mkdir(dir.c_str(), 0700) == 0)
    return {};
  // EEXIST may also mean a plain file, so the type is checked below.
  if (errno != EEXIST)
    return CoreError::from_errno(errno);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return CoreError::from_errno(errno);
  if (!S_ISDIR(st.st_mode))
    return CoreError::from_errno(ENOTDIR);
  // A folder the user made beforehand (to write config.toml in) has the umask's 0755.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return CoreError::from_errno(errno);
  return {};
}

} // namespace brindle::platform
