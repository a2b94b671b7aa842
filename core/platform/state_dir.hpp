#pragma once

#include <filesystem>
#include <optional>

namespace brindle::platform {

// The per-user roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config (Linux);
// FOLDERID_RoamingAppData (Windows). None when it cannot be found.
std::optional<std::filesystem::path> roaming_app_data_dir();
// "brindle" inside that folder, or inside the current folder when it cannot be found.
std::filesystem::path state_dir();

} // namespace brindle::platform
