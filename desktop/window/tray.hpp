#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace brindle::desktop {

struct TrayActions {
  std::function<void()> quit; // ends the program with status 0 (the service keeps running)
};

// Builds the tray icon (the app icon written as a PNG into `icon_dir`, title "Brindle") with the
// menu "Open Brindle", "Quit Brindle".
Result<void> build_tray(const std::filesystem::path& icon_dir, TrayActions actions);
// Takes the tray icon away (exit clean-up).
void remove_tray();

void on_tray_menu_event(std::string_view id);
// Shows the main window and gives it the focus; nothing when it was closed.
void show_main_window();

} // namespace brindle::desktop
