#pragma once

#include "desktop/page/page_files.hpp"
#include "desktop/updater/updater.hpp"

#include <string>

// The desktop program: GTK main loop, service supervision, tray, main window, start at login and
// the update check.
namespace brindle::desktop {

struct DesktopConfig {
  const PageFilesTable* pages = nullptr;
  UpdaterSettings updater;
  std::string dev_url; // development builds: the page's dev server; empty otherwise
};

// Runs the program; answers its exit status.
int run_desktop(const DesktopConfig& config);

} // namespace brindle::desktop
