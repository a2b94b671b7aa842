#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace brindle::desktop {

// "api-token" in the service's state folder (relative to the current folder when the per-user
// folder cannot be found; the service inherits our current folder, so both name the same file).
std::filesystem::path api_token_path();

// Looks up to `tries` times for a token the service would keep (core/auth/api_token.hpp), with
// `pause` after every miss; the empty text when none was found. A weak token left by an earlier
// run is a miss: the service replaces it as it starts.
std::string wait_for_api_token(const std::filesystem::path& path, int tries,
                               std::chrono::milliseconds pause,
                               const std::function<void(std::chrono::milliseconds)>& sleep = {});

} // namespace brindle::desktop
