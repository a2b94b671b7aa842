#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

// Tokens the service makes are 36 characters; anything much shorter could be guessed by any
// program of the machine that can reach the local API.
inline constexpr std::size_t min_api_token_length = 32;

// A token is a line; a file much longer holds none, and one this long is refused at start.
inline constexpr std::size_t max_api_token_file_bytes = 4096;

// Whether text can serve as the local API token: at least `min_api_token_length` characters of
// visible ASCII, no ",". A blank or a "," could never pass the token check (a "," splits the
// WebSocket protocol items). The service replaces anything else, and the desktop waits for it to.
bool usable_api_token(std::string_view token);

// The token the file holds: its content trimmed of white space, when that is UTF-8 and usable;
// none for a missing or unreadable file or one that holds anything else.
std::optional<std::string> read_api_token(const std::filesystem::path& file);

} // namespace brindle
