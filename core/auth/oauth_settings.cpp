/*
 * Builds the OAuth settings from a server URL and derives from them the two endpoint addresses,
 * the approval page and the token endpoint. Both take the base URL from the same settings, but
 * only the approval page's address is parsed.
 */
#include "core/auth/oauth_settings.hpp"

#include "core/http/web_url.hpp"

#include <fmt/format.h>
#include <stdexcept>

#ifndef BRINDLE_OAUTH_CLIENT_ID
#error "BRINDLE_OAUTH_CLIENT_ID must be defined by the build"
#endif

namespace brindle {

OAuthSettings new_oauth_settings(std::string_view server_url) {
  return OAuthSettings{
      .base_url = std::string(without_trailing_slashes(server_url)),
      .client_id = BRINDLE_OAUTH_CLIENT_ID,
      .redirect_uri = fmt::format("http://{}/callback", oauth_callback_address),
      .scopes = {"write:repository", "read:user"},
  };
}

std::string authorize_url(const OAuthSettings& settings, std::string_view state,
                          std::string_view code_challenge) {
  std::string scope;
  // The separator goes before every scope but the first, so the default settings give
  // "write:repository read:user".
  for (const auto& s : settings.scopes)
    scope += (scope.empty() ? "" : " ") + s;
  // Stripped again because OAuthSettings is a plain struct that can be filled without
  // new_oauth_settings; a trailing slash would otherwise double up before "/login".
  auto endpoint =
      std::string(without_trailing_slashes(settings.base_url)) + "/login/oauth/authorize";
  auto url = parse_web_url(endpoint);
  if (!url)
    throw std::runtime_error("authorize endpoint is a valid base URL: " + url.error().display());
  url->append_query_pairs({
      {"response_type", "code"},
      {"client_id", settings.client_id},
      {"redirect_uri", settings.redirect_uri},
      {"scope", scope},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
  });
  return url->serialize();
}

std::string token_endpoint_url(const OAuthSettings& settings) {
  return std::string(without_trailing_slashes(settings.base_url)) + "/login/oauth/access_token";
}

} // namespace brindle
