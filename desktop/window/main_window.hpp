#pragma once

#include "core/result.hpp"
#include "desktop/page/page_files.hpp"

#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace brindle::desktop {

inline constexpr const char* page_origin = "brindle://localhost/";

struct MainWindowOptions {
  const PageFilesTable* pages = nullptr;
  std::string page_global_script; // defines window.__BRINDLE__, run before the page's scripts
  std::string dev_url;            // load the page from here instead (development builds only)
};

// Options of GTK and of the web engine that they read from the environment as they start; one
// the user set is kept. Answers the names of the variables it set, which are ours alone: the
// programs we start (the service, and through it git and the browser) must not get them. Call
// before GTK starts and before any other thread runs: changing the environment is not safe while
// others read it.
std::vector<std::string> set_web_engine_environment();

// Creates and shows the window labelled "main" with the web view of our page: the brindle://
// scheme served from the page table, the page-global script injected into our own top-level
// pages only, navigation away from our pages refused, and the bridge for the folder picker.
Result<GtkWindow*> create_main_window(const MainWindowOptions& options);

// The window with that label, or null once it was closed.
GtkWindow* find_window(std::string_view label);

} // namespace brindle::desktop
