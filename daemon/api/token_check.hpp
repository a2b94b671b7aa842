#pragma once

#include "daemon/api/http.hpp"

#include <string_view>

namespace brindle::daemon::api {

// Whether a request to `path` may pass: "/health" always; "/events" when an item of its first
// Sec-WebSocket-Protocol header equals the token; every other path when its first Authorization
// header is exactly "Bearer " followed by the token. Header values holding anything but tab and
// visible ASCII (blank included) never pass. Tokens are compared in constant time.
bool token_accepted(std::string_view path, const RequestHead& head, std::string_view api_token);

// The answer for a refused token: 401 "invalid or missing token" as plain text.
Response token_rejected(unsigned version);

// Byte-for-byte equality whose time depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace brindle::daemon::api
