/*
 * Fills the config from the embedded page and the build-time settings, then hands control to
 * run_desktop, whose result becomes the exit code.
 */
#include "desktop/desktop_app.hpp"
#include "desktop/updater/updater.hpp"

int main() {
  brindle::desktop::DesktopConfig config;
  config.pages = &brindle::desktop::embedded_page_files();
  config.updater = {BRINDLE_UPDATE_ENDPOINT, BRINDLE_UPDATE_PUBKEY,
                    std::string(brindle::desktop::build_target()), BRINDLE_VERSION, ""};
  config.dev_url = BRINDLE_DESKTOP_DEV_URL;
  return brindle::desktop::run_desktop(config);
}
