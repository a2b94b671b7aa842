#pragma once

#include "daemon/api/router.hpp"

#include <boost/beast/core/tcp_stream.hpp>

// The event stream: GET /events becomes a WebSocket that carries every event the poller sends
// from then on, one JSON text message each.
namespace brindle::daemon::api {

// GET /events: checks the WebSocket handshake and subscribes; the connection is upgraded once
// the outcome reaches the server (UpgradeToEvents).
asio::awaitable<Outcome> open_event_stream(Exchange& exchange, const PathMatch& match,
                                           AppState& state);

// Takes over the connection after an accepted handshake and relays events until a send fails or
// the client goes away.
asio::awaitable<void> stream_events(beast::tcp_stream stream, const RequestHead& request,
                                    UpgradeToEvents upgrade);

} // namespace brindle::daemon::api
