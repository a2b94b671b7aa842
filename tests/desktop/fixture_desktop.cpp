// The desktop program with the small fixture page built in instead of the real page, so tests
// can drive the bridge, the page global and navigation from a page of their own. Unlike the
// product, it takes its update settings from the environment, so a test can point it at a
// local release server with a certificate authority of its own.
#include "desktop/desktop_app.hpp"

#include <cstdlib>

namespace brindle::desktop::test {
const PageFilesTable& fixture_page_files();
}

namespace {
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
} // namespace

int main() {
  brindle::desktop::DesktopConfig config;
  config.pages = &brindle::desktop::test::fixture_page_files();
  config.updater = {env("BRINDLE_TEST_UPDATE_ENDPOINT"), env("BRINDLE_TEST_UPDATE_PUBKEY"),
                    "linux-x86_64", BRINDLE_VERSION, env("BRINDLE_TEST_UPDATE_CA")};
  return brindle::desktop::run_desktop(config);
}
