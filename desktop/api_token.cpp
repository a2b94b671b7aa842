#include "desktop/api_token.hpp"

#include "core/platform/read_file.hpp"
#include "core/platform/state_dir.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <thread>

namespace brindle::desktop {

std::filesystem::path api_token_path() {
  return platform::state_dir() / "api-token";
}

std::optional<std::string> read_api_token(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content || !is_valid_utf8(*content))
    return std::nullopt;
  const std::string_view token = trim(*content);
  // The service compares the token with what a client sends in a header or as a WebSocket
  // subprotocol item, where anything else could never match.
  const bool usable = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != ',';
  });
  if (!usable)
    return std::nullopt;
  return std::string(token);
}

std::string wait_for_api_token(const std::filesystem::path& path, int tries,
                               std::chrono::milliseconds pause,
                               const std::function<void(std::chrono::milliseconds)>& sleep) {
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
