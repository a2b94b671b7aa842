// The desktop program with the small fixture page built in instead of the real page, so tests
// can drive the bridge, the page global and navigation from a page of their own.
#include "desktop/desktop_app.hpp"

namespace brindle::desktop::test {
const PageFilesTable& fixture_page_files();
}

int main() {
  brindle::desktop::DesktopConfig config;
  config.pages = &brindle::desktop::test::fixture_page_files();
  config.updater.target = "linux-x86_64";
  config.updater.current_version = BRINDLE_VERSION;
  return brindle::desktop::run_desktop(config);
}
