#include "daemon/api/server.hpp"

#include "core/http/listener.hpp"
#include "core/util/text.hpp"
#include "daemon/api/connection_table.hpp"
#include "daemon/api/events.hpp"
#include "daemon/api/front_door.hpp"
#include "daemon/api/incoming.hpp"
#include "daemon/api/responses.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <netdb.h>
#include <sys/resource.h>

namespace brindle::daemon::api {

namespace {

using asio::ip::tcp;

// A literal socket address as "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos)
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return std::nullopt;
  }
  auto number = parse_decimal<std::uint16_t>(port);
  if (!number)
    return std::nullopt;
  boost::system::error_code bad;
  auto address = asio::ip::make_address(std::string(host), bad);
  if (bad || (text.front() == '[') != address.is_v6())
    return std::nullopt;
  return tcp::endpoint(address, *number);
}

std::variant<std::vector<tcp::endpoint>, std::string> resolve(std::string_view text) {
  if (auto endpoint = literal_endpoint(text))
    return std::vector<tcp::endpoint>{*endpoint};
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::string("invalid socket address");
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  auto number = parse_decimal<std::uint16_t>(port);
  if (!number)
    return std::string("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::string("failed to lookup address information: ") + ::gai_strerror(rc);
  std::vector<tcp::endpoint> endpoints;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint endpoint;
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
      endpoint.port(*number);
      endpoints.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// After an answer sent without reading the request's body: stop sending, then read and drop what
// the client still sends for a moment, so that closing does not reset the connection before the
// client has read the answer.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  auto drain = [&stream]() -> asio::awaitable<void> {
    // Small: a crowd of refused clients may be drained at once.
    std::array<char, 1024> sink;
    std::size_t total = 0;
    boost::system::error_code read_ec;
    while (total < 8 * 1024 * 1024) {
      auto n = co_await stream.socket().async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, read_ec));
      if (read_ec)
        co_return;
      total += n;
    }
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(2));
  co_await (drain() || limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  stream.socket().close(ec);
}

// Waits on a kept connection for its next request to begin arriving, for at most `idle`. False
// when none has (the client closed, or the limit ended): the connection is then to be closed.
asio::awaitable<bool> next_request_begins(beast::tcp_stream& stream, Limits::Millis idle) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = stream.socket();
  asio::steady_timer limit(co_await asio::this_coro::executor, idle);
  for (;;) {
    boost::system::error_code wait_ec, limit_ec;
    auto woken = co_await (socket.async_wait(tcp::socket::wait_read,
                                             asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                           limit.async_wait(asio::redirect_error(asio::use_awaitable, limit_ec)));
    // The limit decides only when nothing has come: a request that arrived as it ended, or while
    // this connection waited for a busy io thread to get to it, is served rather than cut off by
    // the close. What arrives between this look and the close is lost, as with any server that
    // closes idle connections; clients send it again on a new connection.
    auto incoming = peek_incoming(socket.native_handle());
    if (incoming == Incoming::Bytes)
      co_return true;
    // Woken for nothing, by a readiness the socket no longer has: wait on within the limit.
    if (incoming != Incoming::Nothing || woken.index() != 0 || wait_ec)
      co_return false;
  }
}

// Writes an answer, only its header for a HEAD request, within `limit`. Meanwhile, and after it
// until the next request arrives, the connection waits on its client, which has to take the
// answer: its place may go to a client that needs one, and if it has not taken the answer in time
// its connection is closed. False when the answer did not go out whole.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, ConnectionTable::Slot& slot,
                                   Response& response, bool header_only, Limits::Millis limit) {
  slot.waiting();
  boost::system::error_code ec;
  stream.expires_after(limit);
  if (header_only) {
    // The GET answer's status and headers, Content-Length included, without its body.
    http::response_serializer<Response::body_type> serializer(response);
    co_await http::async_write_header(stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.expires_never();
  co_return !ec;
}

// The most a client may send before its request header is complete: what the page and command
// line clients send is a small fraction of it, and it bounds the memory an unfinished header holds.
constexpr std::size_t request_header_limit = 16 * 1024;

asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> connection,
                                       std::unique_ptr<ConnectionTable::Slot> slot,
                                       std::shared_ptr<AppState> state) {
  auto& stream = *connection;
  const Limits& limits = state->limits;
  // Room for the header and one byte more, so that an oversized one meets the header limit.
  beast::flat_buffer buffer(request_header_limit + 1);
  for (bool first = true;; first = false) {
    slot->waiting();
    boost::system::error_code ec;
    if (!first && buffer.size() == 0 &&
        !co_await next_request_begins(stream, limits.keep_alive_idle))
      co_return;
    RequestParser parser;
    // Nothing of the body is read with the header; its limit is set once a route takes it.
    parser.body_limit(boost::none);
    parser.header_limit(request_header_limit);
    stream.expires_after(limits.request_header);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // From here the request is under way: answering it may take minutes (a sign-in), and reading
    // its body has a limit of its own.
    stream.expires_never();
    if (!slot->busy())
      co_return;
    if (ec) {
      if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // Not HTTP: answer once, then stop.
        auto status = ec == http::error::header_limit || ec == http::error::buffer_overflow
                          ? http::status::request_header_fields_too_large
                          : http::status::bad_request;
        auto response = empty_response(status, 11);
        response.keep_alive(false);
        if (co_await write_answer(stream, *slot, response, false, limits.answer_write))
          co_await close_gracefully(stream);
      }
      co_return;
    }

    Exchange exchange(stream, buffer, parser, limits.request_body);
    auto outcome = co_await handle_request(exchange, *state);

    if (std::holds_alternative<ClientGone>(outcome))
      co_return;
    if (auto* upgrade = std::get_if<UpgradeToEvents>(&outcome)) {
      // The slot stays held, busy, for as long as the stream runs.
      co_await stream_events(std::move(stream), parser.get().base(), std::move(*upgrade));
      co_return;
    }

    auto& response = std::get<Response>(outcome);
    const bool unread = exchange.body_left_unread();
    const bool keep_alive = parser.get().keep_alive() && !unread;
    response.keep_alive(keep_alive);
    const bool head = parser.get().method() == http::verb::head;
    if (!co_await write_answer(stream, *slot, response, head, limits.answer_write))
      co_return;
    if (!keep_alive) {
      if (unread)
        co_await close_gracefully(stream);
      co_return;
    }
  }
}

bool concerns_only_the_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

std::variant<tcp::acceptor, std::string> bind_listener(asio::io_context& io,
                                                       std::string_view bind) {
  auto resolved = resolve(bind);
  if (auto* failure = std::get_if<std::string>(&resolved))
    return *failure;
  auto& endpoints = std::get<std::vector<tcp::endpoint>>(resolved);
  if (endpoints.empty())
    return std::string("could not resolve to any address");
  std::string last_error;
  for (const auto& endpoint : endpoints) {
    auto acceptor = listen_on(io.get_executor(), endpoint);
    if (acceptor)
      return std::move(*acceptor);
    last_error = acceptor.error().display();
  }
  return last_error;
}

asio::awaitable<void> accept_connections(tcp::acceptor acceptor, std::shared_ptr<AppState> state) {
  auto table = std::make_shared<ConnectionTable>(
      connection_capacity(state->limits.max_connections, open_file_limit()));
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!concerns_only_the_connection(ec)) {
        // Out of descriptors or memory: give the system a moment rather than spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
    // Closing a connection that gives up its place happens on its own strand, where its reads run.
    auto close = [weak = std::weak_ptr<beast::tcp_stream>(connection),
                  executor = connection->get_executor()] {
      asio::post(executor, [weak] {
        if (auto stream = weak.lock())
          stream->close();
      });
    };
    auto slot = table->admit(std::move(close));
    if (!slot)
      continue; // every place is taken by a request under way: this one is refused
    auto executor = connection->get_executor();
    asio::co_spawn(executor, serve_connection(std::move(connection), std::move(slot), state),
                   asio::detached);
  }
}

} // namespace brindle::daemon::api
