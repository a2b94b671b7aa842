#pragma once

#include "daemon/api/router.hpp"

// The two read-only routes about the service itself.
namespace brindle::daemon::api {

// GET /health: {"user", "version"}; the one route that needs no token.
asio::awaitable<Outcome> get_health(Exchange& exchange, const PathMatch& match, AppState& state);
// GET /logs: {"log": the last 600 lines of brindled.log}.
asio::awaitable<Outcome> get_logs(Exchange& exchange, const PathMatch& match, AppState& state);

} // namespace brindle::daemon::api
