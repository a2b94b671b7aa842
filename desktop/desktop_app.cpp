#include "desktop/desktop_app.hpp"

#include "core/platform/autostart.hpp"
#include "core/platform/executable_path.hpp"
#include "core/platform/process.hpp"
#include "core/platform/state_dir.hpp"
#include "core/util/text.hpp"
#include "desktop/page/page_global.hpp"
#include "desktop/service/api_token.hpp"
#include "desktop/service/supervision.hpp"
#include "desktop/window/app_icon.hpp"
#include "desktop/window/main_window.hpp"
#include "desktop/window/tray.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace brindle::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* default_addr = "127.0.0.1:48710";
constexpr const char* product_name = "Brindle";

// Diagnostics are single lines on standard error; a failed write is of no consequence.
void diag(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct App {
  DesktopConfig config;
  ServiceChildState service;
  std::filesystem::path runtime_dir;
  bool exiting = false;
  // The variables set for GTK and the web engine alone, which the programs we start do not get.
  std::vector<std::string> own_environment;
};

App* app = nullptr;

// The private folder of this run's runtime files (the tray icon).
std::filesystem::path make_runtime_dir() {
  std::string pattern =
      (std::filesystem::path(g_get_user_runtime_dir()) / "brindle-XXXXXX").string();
  if (::mkdtemp(pattern.data()))
    return pattern;
  pattern = (std::filesystem::temp_directory_path() / "brindle-XXXXXX").string();
  if (::mkdtemp(pattern.data()))
    return pattern;
  return {};
}

// The clean-up before the program ends: windows, tray and runtime files go. UI thread only.
void exit_cleanup() {
  app->exiting = true;
  if (GtkWindow* window = find_window("main"))
    gtk_widget_destroy(GTK_WIDGET(window));
  remove_tray();
  std::error_code ec;
  if (!app->runtime_dir.empty())
    std::filesystem::remove_all(app->runtime_dir, ec);
}

// Ends the process at once: threads still blocked on the service's pipes or the network are
// not waited for.
[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void quit_application() {
  exit_cleanup();
  exit_now(0);
}

// Runs `work` on the UI thread and waits for it (used from the update task).
void run_on_ui_thread(std::function<void()> work) {
  struct Call {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  } call{std::move(work), {}, {}, false};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->work();
        std::lock_guard lock(c->mutex);
        c->done = true;
        c->done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  call.done_cv.wait(lock, [&] { return call.done; });
}

std::string service_addr() {
  const char* value = std::getenv("BRINDLE_ADDR");
  if (value && is_valid_utf8(value))
    return value;
  return default_addr;
}

void update_task() {
  UpdateHooks hooks;
  hooks.report = diag;
  hooks.stop_service = [] { stop_service(app->service); };
  hooks.exit_cleanup = [] { run_on_ui_thread(exit_cleanup); };
  hooks.start_installer = [](const std::filesystem::path& installer) {
    return platform::spawn_detached(
        {installer.string(), {"--passive"}, {}, {}, app->own_environment});
  };
  hooks.exit_process = [](int status) { exit_now(status); };
  check_and_install_update(app->config.updater, hooks);
}

// The set-up, in its fixed order; only the tray and the window can fail it.
Result<void> setup_application() {
  // The state folder is private from our start on, also one the user made beforehand to write
  // config.toml in. The service does the same and reports a failure; we go on without.
  (void)platform::create_state_dir(platform::state_dir());
  kill_service();
  start_service(app->service, app->own_environment, diag);
  // (The service child state exists from here on, with or without a child.)

  app->runtime_dir = make_runtime_dir();
  if (app->runtime_dir.empty())
    return CoreError::io("no private runtime folder for the tray icon");
  if (auto tray = build_tray(app->runtime_dir, {quit_application}); !tray)
    return tray.error();

  const std::string addr = service_addr();
  const std::string token = wait_for_api_token(api_token_path(), 40, 150ms);

  MainWindowOptions window;
  window.pages = app->config.pages;
  window.page_global_script = page_global_script(addr, token);
  window.dev_url = app->config.dev_url;
  auto main_window = create_main_window(window);
  if (!main_window)
    return main_window.error();
  // Closing the main window ends the program, as with the last window of any desktop program;
  // the service keeps running.
  g_signal_connect(*main_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
    if (!app->exiting)
      quit_application();
  }),
                   nullptr);

  if (auto exe = platform::current_executable_path())
    (void)platform::enable_autostart(product_name, *exe);

  std::thread(update_task).detach();
  return {};
}

} // namespace

int run_desktop(const DesktopConfig& config) {
  // The application's identifier names its windows (X11 class, Wayland app id), so desktops
  // match them with the installed launcher and its icon.
  g_set_prgname("com.quarrystone.brindle");
  g_set_application_name("Brindle");
  auto own_environment = set_web_engine_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    diag("error while running Brindle desktop: the display cannot be opened");
    return 1;
  }
  app = new App{config, {}, {}, false, std::move(own_environment)};
  gtk_window_set_default_icon(gdk_pixbuf_new_from_data(app_icon_rgba().data(), GDK_COLORSPACE_RGB,
                                                       TRUE, 8, icon_size, icon_size, icon_size * 4,
                                                       nullptr, nullptr));
  if (auto setup = setup_application(); !setup) {
    diag("Failed to setup app: error encountered during setup hook: " + setup.error().display());
    exit_now(1);
  }
  gtk_main();
  return 0;
}

} // namespace brindle::desktop
