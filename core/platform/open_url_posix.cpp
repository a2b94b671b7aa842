#include "core/platform/open_url.hpp"

#include "core/platform/process.hpp"

namespace brindle::platform {

Result<void> open_url(const std::string& url) {
  if (!detail::is_web_url(url))
    return CoreError::io("only http and https addresses are opened in the browser");
  // xdg-open runs the browser in the foreground when there is no desktop session, so it is not
  // waited for; only a failure to start it counts.
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  return spawn_detached(spec);
}

} // namespace brindle::platform
