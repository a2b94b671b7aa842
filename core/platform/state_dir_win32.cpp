/*
 * Asks the shell for the roaming folder and creates the state folder with the permissions it
 * inherits.
 */
#include "core/platform/state_dir.hpp"

// windows.h must come first.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace brindle::platform {

namespace fs = std::filesystem;

std::optional<fs::path> roaming_app_data_dir() {
  PWSTR raw = nullptr;
  std::optional<fs::path> dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw)))
    dir = fs::path(raw);
  // The shell's buffer is the caller's to free even after a failure; null is accepted.
  CoTaskMemFree(raw);
  return dir;
}

Result<void> create_state_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec)
    return CoreError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return {};
}

} // namespace brindle::platform
