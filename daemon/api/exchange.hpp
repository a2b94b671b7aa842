#pragma once

#include "core/engine/job_queue.hpp"
#include "core/limits.hpp"
#include "daemon/api/http.hpp"
#include "daemon/api/request_decode.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace brindle::daemon::api {

namespace beast = boost::beast;
namespace asio = boost::asio;

using RequestParser = http::request_parser<http::string_body>;

// The input of a route that takes none besides its path.
struct NoInput {};

// One request on its connection: the header has been read; the body stays on the wire until a
// handler that takes a JSON body asks for it, after routing and the token check.
class Exchange {
public:
  // `body_time` bounds the reading of the body, from the moment a handler asks for it.
  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
           std::chrono::milliseconds body_time = Limits{}.request_body);

  const RequestHead& head() const { return parser_.get().base(); }
  unsigned version() const { return parser_.get().version(); }
  std::string_view method() const { return parser_.get().method_string(); }
  std::string_view path() const { return path_; }
  std::string_view query() const { return query_; }
  beast::tcp_stream& stream() { return stream_; }

  // The body of a JSON route: refused without a JSON content type (415) or over 2 MiB (413),
  // else read from the connection (400 when that fails; a body that does not arrive in time
  // closes the connection).
  asio::awaitable<std::variant<std::string, Rejection>> read_json_body();

  // What a route takes besides its path: nothing (NoInput), its query (a QueryType) or its JSON
  // body (any other type).
  template <class T> asio::awaitable<OrRejection<T>> read_input();

  // True when the request carried a body that nobody read: the connection cannot be reused.
  bool body_left_unread() const { return !parser_.is_done(); }

  // Sets `abandoned` as soon as the client has gone away; returns then, or never (it is meant to
  // lose a race against the request's own work and be cancelled). A client that has only shut
  // its sending side after the request is still there to read the answer: telling the two apart
  // takes an interim "100 Continue", which a client that has closed altogether answers with a
  // reset.
  asio::awaitable<void> watch_client_gone(AbandonFlag abandoned);

private:
  // After the client's end of stream: whether it has closed altogether.
  asio::awaitable<bool> closed_altogether();

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::chrono::milliseconds body_time_;
  std::string_view path_;
  std::string_view query_;
};

template <class T> asio::awaitable<OrRejection<T>> Exchange::read_input() {
  if constexpr (std::is_same_v<T, NoInput>) {
    co_return NoInput{};
  } else if constexpr (QueryType<T>) {
    co_return decode_query<T>(query_);
  } else {
    auto body = co_await read_json_body();
    if (auto* rejection = std::get_if<Rejection>(&body))
      co_return std::move(*rejection);
    co_return decode_json_body<T>(std::get<std::string>(body));
  }
}

} // namespace brindle::daemon::api
