#pragma once

#include "daemon/api/http.hpp"
#include "daemon/api/request_decode.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace brindle::daemon::api {

// The opening handshake of GET /events, checked in order before the upgrade with our own answers
// (Beast's accept would write its own); none when the upgrade may go ahead.
std::optional<Rejection> check_websocket_handshake(const RequestHead& head);

// The items of the first Sec-WebSocket-Protocol line, split at "," and trimmed of blanks and
// tabs; none when there is no such line or it holds anything but printable ASCII and tabs.
std::optional<std::vector<std::string_view>> offered_protocols(const RequestHead& head);

// Whether the client offers the subprotocol "bearer" as one of those items.
bool offers_bearer(const RequestHead& head);

} // namespace brindle::daemon::api
