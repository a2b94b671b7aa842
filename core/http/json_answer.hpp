#pragma once

#include "core/http/http_client.hpp"
#include "core/util/json.hpp"

#include <string_view>

namespace brindle {

// Whether an answer can be JSON at all: labelled as JSON (or not labelled) and beginning like a
// JSON value. An HTML login page of a proxy in front of the server is not.
bool may_be_json(const HttpResponse& response);

// "the server did not answer with JSON: {asked} answered {status} with {content type}", naming
// where a redirect led when it did. URLs are shown without query or user information.
CoreError not_json_error(std::string_view asked_url, const HttpResponse& response);

// A server's answer read as a T. When it is no JSON at all, the error says so and names the URL
// and the status: the JSON reader's position of the first fault ("expected value at line 1
// column 1") tells the user nothing about an HTML page. An answer that is JSON but not a T keeps
// the reader's message, which names the key at fault.
template <class T>
Result<T> read_json_answer(std::string_view asked_url, const HttpResponse& response) {
  auto value = json::read<T>(response.body);
  if (!value && !may_be_json(response))
    return not_json_error(asked_url, response);
  return value;
}

} // namespace brindle
