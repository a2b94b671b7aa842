/*
 * Builds the desktop entry text first and then writes it under the per-user folder, stopping at
 * the first step that fails.
 */
#include "core/platform/autostart.hpp"

#include "core/platform/atomic_file.hpp"
#include "core/platform/state_dir.hpp"

namespace brindle::platform {

Result<void> enable_autostart(std::string_view app_name, const std::filesystem::path& executable) {
  const auto base = roaming_app_data_dir();
  if (!base)
    return CoreError::io("no per-user configuration folder for the autostart entry");
  auto entry = autostart_desktop_entry(app_name, executable);
  if (!entry)
    return entry.error();
  std::string file_name;
  // Folds ASCII letters only, so "My App" gives "my app.desktop" and UTF-8 bytes pass through
  // unchanged.
  for (char c : app_name)
    file_name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return write_file_atomically(*base / "autostart" / (file_name + ".desktop"), *entry,
                               {.create_parent = true});
}

} // namespace brindle::platform
