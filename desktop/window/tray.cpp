/*
 * Puts an icon with a small menu in the desktop's tray and turns an activated entry into an action
 * by its id. The indicator and the caller's actions are kept in file-level variables: build_tray
 * fills them, the menu handler reads the actions, and remove_tray gives the indicator back. "open"
 * looks the window up afresh by its label, so a closed window is met as null.
 */
#include "desktop/window/tray.hpp"

#include "desktop/window/app_icon.hpp"
#include "desktop/window/main_window.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace brindle::desktop {
namespace {

AppIndicator* indicator = nullptr;
TrayActions tray_actions;

void on_item_activated(GtkMenuItem*, gpointer id) {
  on_tray_menu_event(static_cast<const char*>(id));
}

} // namespace

Result<void> build_tray(const std::filesystem::path& icon_dir, TrayActions actions) {
  if (auto written = write_app_icon_png(icon_dir / "brindle-tray.png"); !written)
    return written;
  tray_actions = std::move(actions);

  GtkWidget* menu = gtk_menu_new();
  for (const auto& [id, text] : {std::pair{"open", "Open Brindle"}, {"quit", "Quit Brindle"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    // The id is a string literal and so outlives the menu; the cast only fits it into gpointer,
    // and the handler reads it as const again.
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), const_cast<char*>(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  // The library takes the icon by name from a theme folder; it has no tooltip.
  indicator = app_indicator_new_with_path(
      "brindle", "brindle-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!indicator)
    return CoreError::io("the tray icon could not be created");
  app_indicator_set_title(indicator, "Brindle");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void remove_tray() {
  if (!indicator)
    return;
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  // Null again, so a second call stops at the check above instead of dropping a reference no
  // longer held.
  indicator = nullptr;
}

void on_tray_menu_event(std::string_view id) {
  if (id == "open")
    show_main_window();
  else if (id == "quit" && tray_actions.quit)
    tray_actions.quit();
}

void show_main_window() {
  GtkWindow* window = find_window("main");
  if (!window)
    return;
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

} // namespace brindle::desktop
