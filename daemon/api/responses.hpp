#pragma once

#include "core/error.hpp"
#include "daemon/api/http.hpp"

#include <string>
#include <string_view>

namespace brindle::daemon::api {

// An answer with no body and no content type.
Response empty_response(http::status status, unsigned version);
// A plain-text answer ("text/plain; charset=utf-8"); an empty text gives an empty answer.
Response plain_text(http::status status, std::string_view text, unsigned version);
// A JSON answer ("application/json") with `body` already written as JSON.
Response json_response(http::status status, SharedText body, unsigned version);

// A failed operation: logs WARN "request failed" (target brindled::api, field `error` in display
// form), then answers the status of the error's kind with {"error": display text}.
Response error_to_response(const CoreError& error, unsigned version);

// Adds the cross-origin headers every answer but a preflight leaves with.
void add_cors_headers(Response& response);
// The answer to any OPTIONS request; `allow` is the path's Allow value on a routed path.
Response preflight_response(std::string_view allow, unsigned version);

} // namespace brindle::daemon::api
