/*
 * Builds a Gitea client whose token source is made anew on each call, over the state's own
 * settings, HTTP client and token store.
 */
#include "daemon/app_state.hpp"

#include "core/auth/oauth_token_source.hpp"

namespace brindle::daemon {

std::shared_ptr<GiteaClient> fresh_gitea_client(const AppState& state) {
  auto tokens = std::make_shared<OAuthTokenSource>(state.oauth_settings, state.http_client,
                                                   state.token_store);
  return new_gitea_client(state.oauth_settings.base_url, std::move(tokens), state.http_client);
}

} // namespace brindle::daemon
