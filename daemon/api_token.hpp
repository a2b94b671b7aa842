#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::daemon {

// Whether text read from the token file can serve as the API token: not empty, visible ASCII
// only, no ",". Anything else could never pass the token check (a "," splits the WebSocket
// protocol items), so a new token is made in its place.
bool usable_api_token(std::string_view token);

// The API token: the token file's content, trimmed, when usable; otherwise a new random one.
// Written back at every start (mode 0600, replaced atomically), also when unchanged.
Result<std::string> load_or_create_api_token(const std::filesystem::path& file);

} // namespace brindle::daemon
