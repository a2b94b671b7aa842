#pragma once

#include "daemon/api/dispatch.hpp"
#include "daemon/api/websocket_handshake.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The endpoints that are the service's own: health, log tail, sign-in and the event stream's
// handshake. The task and repository endpoints call the engine (engine_routes.hpp).
namespace brindle::daemon::api {

// GET /health: {"user", "version"}; no token needed.
Response get_health(const AppState& state, unsigned version);

// GET /logs: {"log": the last 600 lines of brindled.log}.
asio::awaitable<Response> get_logs(AppState& state, unsigned version);

// POST /auth/start, GET /auth/status, POST /auth/signout.
asio::awaitable<Outcome> start_sign_in(Exchange& exchange, AppState& state);
asio::awaitable<Response> get_auth_status(AppState& state, unsigned version);
asio::awaitable<Response> sign_out(AppState& state, unsigned version);
// The login of the account the stored tokens belong to; none on any failure.
asio::awaitable<std::optional<std::string>> current_user_login(AppState& state);

// Takes over the connection after an accepted handshake and relays events until a send fails.
asio::awaitable<void> stream_events(beast::tcp_stream stream, const RequestHead& request,
                                    UpgradeToEvents upgrade);

} // namespace brindle::daemon::api
