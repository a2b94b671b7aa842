#pragma once

#include "core/engine/event_channel.hpp"
#include "daemon/api/exchange.hpp"
#include "daemon/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <variant>

namespace brindle::daemon::api {

// The request asks for the event stream and has passed every check: the connection becomes a
// WebSocket carrying the events `receiver` sees from now on.
struct UpgradeToEvents {
  EventChannel::Receiver receiver;
  bool select_bearer = false;
};

// The client went away while its request waited: nothing is answered.
struct ClientGone {};

using Outcome = std::variant<Response, UpgradeToEvents, ClientGone>;

// One request, in the order the front door takes it: preflight, path, token, method, inputs,
// handler. Answers that leave through here carry the cross-origin headers already.
asio::awaitable<Outcome> handle_request(Exchange& exchange, AppState& state);

} // namespace brindle::daemon::api
