#pragma once

#include <boost/beast/http.hpp>

namespace brindle::daemon::api {

namespace http = boost::beast::http;

// Every answer is built whole in memory before it is written.
using Response = http::response<http::string_body>;
// What routing and the token check look at: the request line and the header fields.
using RequestHead = http::request_header<>;

} // namespace brindle::daemon::api
