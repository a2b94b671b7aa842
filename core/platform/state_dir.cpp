/*
 * Only picks the path; creating the folder is left to create_state_dir.
 */
#include "core/platform/state_dir.hpp"

namespace brindle::platform {

namespace fs = std::filesystem;

fs::path state_dir() {
  if (auto base = roaming_app_data_dir())
    return *base / "brindle";
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  // Without a current folder the path stays relative.
  return ec ? fs::path("brindle") : here / "brindle";
}

} // namespace brindle::platform
