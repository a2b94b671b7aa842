#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

// Where a git remote's URL leads, in the terms two URLs of one repository share: the host in
// lower case, the port (http and https only, the scheme's default when none is written; 0 for the
// other schemes, whose port is not the web server's), and the path in lower case without ".git"
// or slashes at either end. User name and password play no part.
struct RemoteAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  friend bool operator==(const RemoteAddress&, const RemoteAddress&) = default;
};

// http(s)://, ssh://, git:// URLs and the short form "user@host:owner/name.git"; nothing for a
// local folder, a file:// URL or text that is no URL.
std::optional<RemoteAddress> parse_remote_address(std::string_view url);

// Whether a working copy whose origin is `origin_url` is a clone of `full_name` ("owner/name"):
// its path ends in that owner/name (case, ".git", slashes at either end and user info aside),
// whatever host, port or scheme leads there. A server path before it ("https://host/git/owner/
// name") plays no part either.
bool is_clone_of(std::string_view origin_url, std::string_view full_name);

// The URL as it may be shown or logged: a user name and password before the host are dropped,
// since a password (or a token used as one) may be kept there.
std::string without_credentials(std::string_view url);

} // namespace brindle
