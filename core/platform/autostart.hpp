#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::platform {

// Registers `executable` (no arguments) to start when the user logs in, under `app_name`, and
// enabled: an entry the user switched off is switched on again.
// Linux: the XDG autostart entry <app_name lower-cased>.desktop in the roaming app-data folder's
// "autostart", rewritten whole; Windows: the value `app_name` under HKCU\...\Run, marked enabled
// under HKCU\...\Explorer\StartupApproved\Run.
Result<void> enable_autostart(std::string_view app_name, const std::filesystem::path& executable);

// The XDG desktop entry that starts `executable`. Fails for a path that an Exec line cannot hold
// (control characters).
Result<std::string> autostart_desktop_entry(std::string_view app_name,
                                            const std::filesystem::path& executable);

} // namespace brindle::platform
