#pragma once

#include "core/platform/piped_child.hpp"
#include "desktop/page/page_files.hpp"
#include "desktop/updater/updater.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

// The desktop program: GTK main loop, service supervision, tray, main window, start at login and
// the update check.
namespace brindle::desktop {

struct DesktopConfig {
  const PageFilesTable* pages = nullptr;
  UpdaterSettings updater;
  std::string dev_url; // development builds: the page's dev server; empty otherwise
};

// The handle of the service child, empty when it could not be started or once the update task
// has taken it.
struct ServiceChildState {
  std::mutex mutex;
  std::unique_ptr<platform::ChildHandle> child;
};

// Ends every service process of this user and waits (bounded) until they are gone.
void kill_service();

// Runs the program; answers its exit status.
int run_desktop(const DesktopConfig& config);

} // namespace brindle::desktop
