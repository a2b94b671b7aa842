#pragma once

#include "core/auth/oauth_settings.hpp"
#include "core/auth/token_store.hpp"
#include "core/http/http_client.hpp"
#include "core/util/time.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

// The token endpoint's answer on success.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::int64_t expires_in = 0; // seconds
  std::string refresh_token;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// Reads the endpoint's answer to a request to `asked_url`; a fault is a Json error with the
// reader's message, or one naming the URL and the status when the answer is no JSON at all.
Result<TokenResponse> read_token_response(std::string_view asked_url, const HttpResponse& answer);

// What a call fails with once the server has refused the refresh token for good.
inline constexpr std::string_view session_ended_message =
    "the session has ended on the server; sign in again";

// Whether the endpoint's answer refuses the grant itself (the refresh token revoked, expired,
// already used, or issued to a client the server no longer knows): a refusal that no retry
// mends. A server error or a proxy's page is not one.
bool grant_refused(const HttpResponse& answer);

// The most the token endpoint's answer may hold; a token set is a few hundred bytes.
inline constexpr std::size_t max_token_answer_bytes = 64 * 1024;

// POSTs `pairs` form-encoded to the settings' token endpoint. The body carries a secret (a
// refresh token, or a code and its verifier), so a redirect is followed only within the
// endpoint's own scheme, host and port; any other is refused with an Http error before anything
// is sent there. Any status is an answer; `cancelled` as for HttpClient::send.
Result<HttpResponse> post_to_token_endpoint(HttpClient& http, const OAuthSettings& settings,
                                            const FormPairs& pairs,
                                            const std::atomic<bool>* cancelled = nullptr);

// "token endpoint {status with reason}: {body}" for an answer outside 2xx, the body cut to
// error_text_limit.
std::string token_endpoint_refusal(const HttpResponse& response);

// The set to save: a response without refresh token keeps `fallback_refresh_token` (or stays
// empty), and an `expires_in` of 0 or less expires at `now`. A Json error when the expiry lies
// beyond what a timestamp can hold.
Result<StoredTokens> tokens_from_response(const TokenResponse& response, Timestamp now,
                                          std::optional<std::string> fallback_refresh_token);

// Hands out the saved access token while it has more than 60 seconds of validity left;
// otherwise refreshes the set at the token endpoint and saves it first. Refreshes are made one at
// a time in the process, and a caller that waited for another's refresh takes its result, so a
// refresh token is never sent twice (servers that rotate them refuse the second use).
//
// A refresh the server refuses for good (grant_refused) ends the session: the saved set is
// forgotten (TokenStore::end_session) and the call fails with Auth session_ended_message. Any
// other failure (no answer, a 5xx, a proxy's page) leaves the set as it was: an outage must not
// sign the user out.
class OAuthTokenSource : public TokenSource {
public:
  using Clock = std::function<Timestamp()>;

  OAuthTokenSource(OAuthSettings settings, std::shared_ptr<HttpClient> http,
                   std::shared_ptr<TokenStore> store, Clock clock = now_utc);

  // Auth "not signed in" without a saved set; Auth session_ended_message, Http, Auth "token
  // endpoint {status}: {body}" or Json when a needed refresh fails. A refreshed set that cannot
  // be saved is only logged by the store; its access token is still handed out.
  Result<std::string> access_token() override;
  // Refreshes unless the saved token is no longer `rejected` (another caller refreshed since),
  // with the same outcomes as access_token.
  Result<std::string> token_after_rejection(const std::string& rejected) override;

private:
  // The saved access token when `usable` takes it, else a refreshed one; under the refresh lock.
  Result<std::string> refresh_unless(const std::function<bool(const StoredTokens&)>& usable);

  OAuthSettings settings_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<TokenStore> store_;
  Clock clock_;
};

} // namespace brindle
