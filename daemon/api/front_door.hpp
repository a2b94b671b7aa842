#pragma once

#include "daemon/api/exchange.hpp"
#include "daemon/api/router.hpp"
#include "daemon/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace brindle::daemon::api {

// One request, in the order the front door takes it: preflight, path, token, method, then the
// route's handler. Answers that leave through here carry the cross-origin headers already.
asio::awaitable<Outcome> handle_request(Exchange& exchange, AppState& state);

} // namespace brindle::daemon::api
