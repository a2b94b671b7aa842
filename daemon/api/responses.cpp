/*
 * Builds the HTTP answers of the API: empty, plain text, JSON, and the refusals and errors made
 * from those. Each builder sets its own length, while the keep-alive choice is left to the caller.
 * Cross-origin headers are added to a finished answer by add_cors_headers, except for a preflight,
 * which carries its own set.
 */
#include "daemon/api/responses.hpp"

#include "core/log.hpp"
#include "core/util/json.hpp"

namespace brindle::daemon::api {

namespace {
constexpr std::string_view log_target = "brindled::api";
constexpr std::string_view vary_list =
    "origin, access-control-request-method, access-control-request-headers";
} // namespace

Response empty_response(http::status status, unsigned version) {
  Response res{status, version};
  // States the zero length outright, so that a client on a kept connection knows the answer ends
  // with its header.
  res.content_length(0);
  return res;
}

Response plain_text(http::status status, std::string_view text, unsigned version) {
  if (text.empty())
    return empty_response(status, version);
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  // Works out Content-Length from the body, so it has to follow the assignment; a body changed
  // later would no longer match its header.
  res.prepare_payload();
  return res;
}

Response json_response(http::status status, SharedText body, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response rejection_response(const Rejection& rejection, unsigned version) {
  return plain_text(static_cast<http::status>(rejection.status), rejection.text, version);
}

Response error_to_response(const CoreError& error, unsigned version) {
  auto text = error.display();
  // The log line and the JSON answer share one display text, so what a client reports can be found
  // in the log.
  log::warn(log_target, "request failed", {log::display("error", text)});
  OrderedJson body = {{"error", text}};
  return json_response(static_cast<http::status>(error.http_status()), dump_json(body), version);
}

void add_cors_headers(http::response_header<>& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_expose_headers, "*");
  // insert adds a Vary line beside one the answer may already have, where set would replace it.
  response.insert(http::field::vary, vary_list);
}

Response preflight_response(std::string_view allow, unsigned version) {
  auto res = empty_response(http::status::ok, version);
  if (!allow.empty())
    res.set(http::field::allow, allow);
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "*");
  res.set(http::field::access_control_allow_headers, "*");
  res.set(http::field::vary, vary_list);
  return res;
}

} // namespace brindle::daemon::api
