#pragma once

#include "daemon/api/http.hpp"
#include "daemon/api/request_decode.hpp"

#include <optional>

namespace brindle::daemon::api {

// The opening handshake of GET /events, checked in order before the upgrade with our own answers
// (Beast's accept would write its own); none when the upgrade may go ahead.
std::optional<Rejection> check_websocket_handshake(const RequestHead& head);

// Whether the first Sec-WebSocket-Protocol line, printable ASCII and tabs only, offers the
// subprotocol "bearer" as one of its comma-separated items.
bool offers_bearer(const RequestHead& head);

} // namespace brindle::daemon::api
