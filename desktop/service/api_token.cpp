/*
 * Finds the API token by polling its file, blocking the calling thread between looks.
 */
#include "desktop/service/api_token.hpp"

#include "core/auth/api_token.hpp"
#include "core/platform/state_dir.hpp"

#include <thread>

namespace brindle::desktop {

std::filesystem::path api_token_path() {
  return platform::state_dir() / "api-token";
}

std::string wait_for_api_token(const std::filesystem::path& path, int tries,
                               std::chrono::milliseconds pause,
                               const std::function<void(std::chrono::milliseconds)>& sleep) {
  // The last miss is followed by a pause too: 3 tries at 100 ms wait 300 ms before giving up. With
  // zero tries the file is not read.
  for (int i = 0; i < tries; ++i) {
    if (auto token = read_api_token(path))
      return *token;
    if (sleep)
      sleep(pause);
    else
      std::this_thread::sleep_for(pause);
  }
  return {};
}

} // namespace brindle::desktop
