#pragma once

#include "core/result.hpp"

#include <array>
#include <filesystem>

namespace brindle::desktop {

inline constexpr int icon_size = 16;
// The default window icon and the tray's: 16 x 16 RGBA, a violet rounded square with a white
// padlock, stored raw in the program.
const std::array<unsigned char, icon_size * icon_size * 4>& app_icon_rgba();

// Writes the icon as a PNG file (the tray library takes icons only as files or names).
Result<void> write_app_icon_png(const std::filesystem::path& file);

} // namespace brindle::desktop
