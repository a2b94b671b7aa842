#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <optional>

namespace brindle::platform {

// The per-user roaming application-data folder: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config (Linux); FOLDERID_RoamingAppData (Windows). None when it cannot be found.
std::optional<std::filesystem::path> roaming_app_data_dir();
// "brindle" inside that folder, or inside the current folder when it cannot be found.
std::filesystem::path state_dir();
// Creates `dir` with its missing parents; the folder itself is private to the user (0700) from
// the moment it exists, and an existing one is made so (on Windows the per-user folder already
// keeps other users out).
Result<void> create_state_dir(const std::filesystem::path& dir);

} // namespace brindle::platform
