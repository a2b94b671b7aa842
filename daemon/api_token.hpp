#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace brindle::daemon {

// The API token: the token file's token when it is usable (core/auth/api_token.hpp); otherwise a
// new random one. Written back at every start (mode 0600, replaced atomically), also when
// unchanged.
Result<std::string> load_or_create_api_token(const std::filesystem::path& file);

} // namespace brindle::daemon
