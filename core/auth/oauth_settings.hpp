#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// Where the browser comes back to after the user approved the sign-in; the loopback listener of
// the sign-in flow binds exactly this address.
inline constexpr std::string_view oauth_callback_address = "127.0.0.1:48711";

// The fixed settings of our OAuth application (a public client: no secret).
struct OAuthSettings {
  std::string base_url; // the server URL without trailing "/"
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  friend bool operator==(const OAuthSettings&, const OAuthSettings&) = default;
};

// `client_id` is the one the service was built with (BRINDLE_OAUTH_CLIENT_ID). Checks nothing.
OAuthSettings new_oauth_settings(std::string_view server_url);

// The page the browser is sent to. The server URL is parsed and normalised as a browser would;
// one that is no absolute URL is a broken set-up, thrown as std::runtime_error with a message
// beginning "authorize endpoint is a valid base URL".
std::string authorize_url(const OAuthSettings& settings, std::string_view state,
                          std::string_view code_challenge);

// Joined as text, not parsed: a bad server URL shows when the request is sent.
std::string token_endpoint_url(const OAuthSettings& settings);

} // namespace brindle
