#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brindle::desktop {

// "api-token" in the service's state folder (relative to the current folder when the per-user
// folder cannot be found; the service inherits our current folder, so both name the same file).
std::filesystem::path api_token_path();

// One look at the token file: its trimmed content when that is a token the service could accept
// (visible ASCII, no ","); none for a missing, unreadable, non-UTF-8 or unusable file.
std::optional<std::string> read_api_token(const std::filesystem::path& path);

// Looks up to `tries` times with `pause` after every miss; the empty text when none was found.
std::string wait_for_api_token(const std::filesystem::path& path, int tries,
                               std::chrono::milliseconds pause,
                               const std::function<void(std::chrono::milliseconds)>& sleep = {});

} // namespace brindle::desktop
