#pragma once

#include "desktop/window/bridge.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace brindle::desktop {

// Shows the open dialog over `parent` and calls `done` once with the chosen path (a list when
// `multiple`), or null when the user cancelled.
void show_open_dialog(GtkWindow* parent, const DialogOpenOptions& options,
                      std::function<void(nlohmann::json)> done);

} // namespace brindle::desktop
