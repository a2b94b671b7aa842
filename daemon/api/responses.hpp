#pragma once

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/util/json.hpp"
#include "daemon/api/http.hpp"
#include "daemon/api/request_decode.hpp"

#include <string>
#include <string_view>
#include <type_traits>

namespace brindle::daemon::api {

// An answer with no body and no content type.
Response empty_response(http::status status, unsigned version);
// A plain-text answer ("text/plain; charset=utf-8"); an empty text gives an empty answer.
Response plain_text(http::status status, std::string_view text, unsigned version);
// A JSON answer ("application/json") with `body` already written as JSON.
Response json_response(http::status status, SharedText body, unsigned version);

// A request input that could not be read, answered as its status and plain text.
Response rejection_response(const Rejection& rejection, unsigned version);

// A failed operation: logs WARN "request failed" (target brindled::api, field `error` in display
// form), then answers the status of the error's kind with {"error": display text}.
Response error_to_response(const CoreError& error, unsigned version);

// The body of a success: the value as compact JSON; {"ok": true} when there is no value.
struct JsonBody {
  std::string operator()() const { return R"({"ok":true})"; }
  template <class T> std::string operator()(const T& value) const { return json::write(value); }
};

// An operation's outcome as the answer: 200 with `body` made of its value, or its error.
template <class T, class Body = JsonBody>
Response answer(Result<T> result, unsigned version, Body body = {}) {
  if (!result)
    return error_to_response(result.error(), version);
  if constexpr (std::is_void_v<T>)
    return json_response(http::status::ok, body(), version);
  else
    return json_response(http::status::ok, body(*result), version);
}

// Sets the cross-origin headers every answer but a preflight leaves with, the event stream's
// upgrade included.
void add_cors_headers(http::response_header<>& response);
// The answer to any OPTIONS request; `allow` is the path's Allow value on a routed path.
Response preflight_response(std::string_view allow, unsigned version);

} // namespace brindle::daemon::api
