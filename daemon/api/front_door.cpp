/*
 * Takes a request through gates that each answer at once when it fails. An unknown path gives 404
 * before the token is looked at, and 405 with its Allow list goes only to callers whose token
 * passed.
 */
#include "daemon/api/front_door.hpp"

#include "daemon/api/responses.hpp"
#include "daemon/api/token_check.hpp"

namespace brindle::daemon::api {

asio::awaitable<Outcome> handle_request(Exchange& exchange, AppState& state) {
  const auto v = exchange.version();
  auto match = match_path(exchange.path());
  // Ahead of the token check, because browsers send preflights without credentials; an unmatched
  // path gets an empty method list, not a 404.
  if (exchange.method() == "OPTIONS")
    co_return preflight_response(match ? allow_header(*match) : std::string(), v);

  auto decorated = [](Response response) {
    add_cors_headers(response);
    return Outcome(std::move(response));
  };
  if (!match)
    co_return decorated(empty_response(http::status::not_found, v));
  if (!token_accepted(exchange.path(), exchange.head(), state.api_token))
    co_return decorated(token_rejected(v));
  const Route* route = find_route(*match, exchange.method());
  if (route == nullptr) {
    auto response = empty_response(http::status::method_not_allowed, v);
    response.set(http::field::allow, allow_header(*match));
    co_return decorated(std::move(response));
  }
  auto outcome = co_await route->handler(exchange, *match, state);
  // An outcome that is not a Response has no headers to extend here and passes unchanged.
  if (auto* response = std::get_if<Response>(&outcome))
    add_cors_headers(*response);
  co_return outcome;
}

} // namespace brindle::daemon::api
