/*
 * Hands out the saved access token and refreshes it at the token endpoint when it is rejected or
 * close to expiry. Both public methods end in refresh_unless, which loads the set again under a
 * process-wide lock, asks the caller's predicate whether that set will do, and only then sends the
 * refresh token. The answer is sorted into a refused grant, another failure or a new set, and only
 * the first and last of these change the store. The free functions hold the request and answer
 * handling and keep no state.
 */
#include "core/auth/oauth_token_source.hpp"

#include "core/http/http_status.hpp"
#include "core/http/json_answer.hpp"
#include "core/log.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"

#include <chrono>
#include <fmt/format.h>
#include <mutex>

namespace brindle {

// Only access_token must be present. An answer without expires_in leaves it at 0, which makes the
// new set expire at once and be refreshed on the next use.
constexpr auto json_record(json::For<TokenResponse>) {
  return json::record("TokenResponse", json::required("access_token", &TokenResponse::access_token),
                      json::defaulted("token_type", &TokenResponse::token_type),
                      json::defaulted("expires_in", &TokenResponse::expires_in),
                      json::defaulted("refresh_token", &TokenResponse::refresh_token));
}

// RFC 6749's error answer; the description and anything else are not needed.
struct OAuthErrorAnswer {
  std::string error;
};

constexpr auto json_record(json::For<OAuthErrorAnswer>) {
  return json::record("OAuthErrorAnswer", json::required("error", &OAuthErrorAnswer::error));
}

namespace {

constexpr std::string_view log_target = "brindled::auth";

constexpr auto refresh_margin = std::chrono::seconds(60);

// The comparison is strict: at 12:00:00 a token expiring at 12:01:00 is already due for refresh,
// while one expiring at 12:01:01 is still handed out.
bool still_valid(const StoredTokens& tokens, Timestamp now) {
  return tokens.expires_at > now + refresh_margin;
}

// One mutex for the process, not one per object, so two token sources over the same store cannot
// both send the same refresh token.
std::mutex& refresh_mutex() {
  static std::mutex mutex;
  return mutex;
}

} // namespace

Result<TokenResponse> read_token_response(std::string_view asked_url, const HttpResponse& answer) {
  return read_json_answer<TokenResponse>(asked_url, answer);
}

// Status and body must both match. A 400 with a page that is no JSON, or with another error code,
// returns false and so does not end the session.
bool grant_refused(const HttpResponse& answer) {
  if (answer.status != 400 && answer.status != 401)
    return false;
  auto refusal = json::read<OAuthErrorAnswer>(answer.body);
  return refusal && (refusal->error == "invalid_grant" || refusal->error == "unauthorized_client" ||
                     refusal->error == "invalid_client");
}

Result<HttpResponse> post_to_token_endpoint(HttpClient& http, const OAuthSettings& settings,
                                            const FormPairs& pairs,
                                            const std::atomic<bool>* cancelled) {
  auto request = HttpRequest::post_form(token_endpoint_url(settings), pairs);
  request.same_origin_redirects_only = true;
  request.max_answer_bytes = max_token_answer_bytes;
  return http.send(request, cancelled);
}

std::string token_endpoint_refusal(const HttpResponse& response) {
  return fmt::format("token endpoint {}: {}", status_with_reason(response.status),
                     cut_text(response.body, error_text_limit));
}

Result<StoredTokens> tokens_from_response(const TokenResponse& response, Timestamp now,
                                          std::optional<std::string> fallback_refresh_token) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  std::int64_t expires_in = response.expires_in > 0 ? response.expires_in : 0;
  // Whole seconds left until the largest timestamp. The check comes before the conversion and the
  // addition below, so an oversized lifetime becomes an error instead of an overflow. With a room
  // of 100, 99 is accepted and 100 is refused.
  auto room = std::chrono::duration_cast<seconds>(Timestamp::max() - now).count();
  if (expires_in >= room)
    return CoreError::json(
        fmt::format("expires_in {} is beyond the representable time range", response.expires_in));
  StoredTokens tokens;
  tokens.access_token = response.access_token;
  // An empty refresh token counts as none sent, so the fallback is kept.
  if (!response.refresh_token.empty())
    tokens.refresh_token = response.refresh_token;
  else if (fallback_refresh_token)
    tokens.refresh_token = std::move(*fallback_refresh_token);
  // An expires_in of 3600 received at 12:00 gives 13:00; a negative one was raised to 0 above and
  // gives 12:00.
  tokens.expires_at = now + std::chrono::duration_cast<nanoseconds>(seconds(expires_in));
  return tokens;
}

OAuthTokenSource::OAuthTokenSource(OAuthSettings settings, std::shared_ptr<HttpClient> http,
                                   std::shared_ptr<TokenStore> store, Clock clock)
    : settings_(std::move(settings)), http_(std::move(http)), store_(std::move(store)),
      clock_(std::move(clock)) {}

Result<std::string> OAuthTokenSource::access_token() {
  auto saved = store_->load_tokens();
  if (!saved)
    return CoreError::auth("not signed in");
  // The usual case returns here without the refresh lock, so callers with a valid token don't wait
  // for a refresh in progress.
  if (still_valid(*saved, clock_()))
    return saved->access_token;
  return refresh_unless(
      [this](const StoredTokens& tokens) { return still_valid(tokens, clock_()); });
}

Result<std::string> OAuthTokenSource::token_after_rejection(const std::string& rejected) {
  // A token other than the rejected one is taken only if it also has enough time left; otherwise
  // it is refreshed too.
  return refresh_unless([&](const StoredTokens& tokens) {
    return tokens.access_token != rejected && still_valid(tokens, clock_());
  });
}

Result<std::string>
OAuthTokenSource::refresh_unless(const std::function<bool(const StoredTokens&)>& usable) {
  // Held through the request and the save. Releasing it earlier would let a waiting caller load
  // the old set and send a refresh token that has already been used.
  std::lock_guard lock(refresh_mutex());
  // Whoever held the lock before may have refreshed already: its token serves this call too.
  auto saved = store_->load_tokens();
  if (!saved)
    return CoreError::auth("not signed in");
  if (usable(*saved))
    return saved->access_token;

  auto response = post_to_token_endpoint(*http_, settings_,
                                         {{"grant_type", "refresh_token"},
                                          {"client_id", settings_.client_id},
                                          {"refresh_token", saved->refresh_token}});
  if (!response)
    return std::move(response).error();
  // Must come before the general status check, which would also catch these 400 and 401 answers
  // but return without ending the session.
  if (grant_refused(*response)) {
    // The user sees a plain sentence; what the server said stays in the log.
    log::warn(log_target, "the server refused the refresh token; the session has ended",
              {log::display("answer", token_endpoint_refusal(*response))});
    (void)store_->end_session(*saved);
    // Returned whether or not the store could delete the set, since the refresh token is refused
    // either way.
    return CoreError::auth(std::string(session_ended_message));
  }
  if (response->status < 200 || response->status > 299)
    return CoreError::auth(token_endpoint_refusal(*response));
  auto parsed = read_token_response(token_endpoint_url(settings_), *response);
  if (!parsed)
    return std::move(parsed).error();
  // The clock is read again after the answer, so the lifetime counts from its arrival. The old
  // refresh token is passed along for servers that don't send a new one.
  auto tokens = tokens_from_response(*parsed, clock_(), saved->refresh_token);
  if (!tokens)
    return std::move(tokens).error();
  // A failed save is logged by the store; this token is still good for the call at hand.
  (void)store_->save_tokens(*tokens);
  return tokens->access_token;
}

} // namespace brindle
