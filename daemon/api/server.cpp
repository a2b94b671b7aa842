#include "daemon/api/server.hpp"

#include "core/http/listener.hpp"
#include "core/util/text.hpp"
#include "daemon/api/connection_table.hpp"
#include "daemon/api/events.hpp"
#include "daemon/api/front_door.hpp"
#include "daemon/api/incoming.hpp"
#include "daemon/api/responses.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <limits>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

// Takes what the client has already sent into `buffer`, without waiting: the next request on a
// busy keep-alive connection is often there by the time its turn comes. Bytes when something was
// taken.
Incoming receive_now(tcp::socket& socket, beast::flat_buffer& buffer) {
  auto room = buffer.max_size() - buffer.size();
  if (room == 0)
    return Incoming::Bytes; // full: the header reader answers for it
  auto space = buffer.prepare(room);
  std::size_t taken = 0;
  auto incoming = receive_incoming(socket.native_handle(), space.data(), space.size(), taken);
  buffer.commit(taken);
  return incoming;
}

// The idle limit of a kept connection. Arming a timer for every request would cost more than the
// request: one timer serves many idle spells, and when it runs out it only looks whether the
// connection is idle, and since when.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
public:
  IdleWatch(tcp::socket& socket, Limits::Millis limit)
      : socket_(socket), timer_(socket.get_executor()), limit_(limit) {}

  void begin() {
    idle_ = true;
    expired_ = false;
    since_ = Clock::now();
    if (!armed_)
      arm(since_ + limit_);
  }
  void end() { idle_ = false; }
  // Whether the idle spell under way has run past the limit.
  bool expired() const { return expired_; }
  // The connection is gone: the timer no longer keeps it.
  void stop() {
    idle_ = false;
    timer_.cancel();
  }

private:
  using Clock = std::chrono::steady_clock;

  void arm(Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->armed_ = false;
      if (ec || !self->idle_)
        return; // a later idle spell arms it again
      auto due = self->since_ + self->limit_;
      if (Clock::now() < due)
        return self->arm(due);
      // Ends the wait for the client; the waiter looks once more whether a request has come.
      self->expired_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  tcp::socket& socket_;
  asio::steady_timer timer_;
  Limits::Millis limit_;
  Clock::time_point since_{};
  bool idle_ = false;
  bool expired_ = false;
  bool armed_ = false;
};

// Waits on a kept connection for its next request to begin arriving, for at most the watch's
// idle limit, taking what arrives into `buffer`. False when none has (the client closed, or the
// limit ended): the connection is then to be closed.
asio::awaitable<bool> next_request_begins(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          IdleWatch& watch) {
  auto& socket = stream.socket();
  // Most often the request is there already: no wait at all.
  if (auto incoming = receive_now(socket, buffer); incoming != Incoming::Nothing)
    co_return incoming == Incoming::Bytes;
  watch.begin();
  for (;;) {
    boost::system::error_code wait_ec;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, wait_ec));
    // The limit decides only when nothing has come: a request that arrived as it ended, or while
    // this connection waited for a busy io thread to get to it, is served rather than cut off by
    // the close. What arrives between this look and the close is lost, as with any server that
    // closes idle connections; clients send it again on a new connection.
    auto incoming = receive_now(socket, buffer);
    if (incoming == Incoming::Bytes) {
      watch.end();
      co_return true;
    }
    // Woken for nothing, by a readiness the socket no longer has: wait on within the limit.
    if (incoming != Incoming::Nothing || watch.expired() ||
        (wait_ec && wait_ec != asio::error::operation_aborted) || !socket.is_open()) {
      watch.end();
      co_return false;
    }
  }
}

// What of the answer the socket takes at once, without waiting. True when all of it (only its
// header for `header_only`) went out; false with `ec` clear when the rest has to wait.
bool send_now(tcp::socket& socket, http::response_serializer<Response::body_type>& serializer,
              bool header_only, boost::system::error_code& ec) {
  auto done = [&] { return header_only ? serializer.is_header_done() : serializer.is_done(); };
  while (!done()) {
    std::size_t sent = 0;
    bool blocked = false;
    serializer.next(ec, [&](boost::system::error_code& next_ec, const auto& buffers) {
      std::array<iovec, 16> pieces;
      std::size_t count = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
        asio::const_buffer piece = *it;
        pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
      }
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = count;
      ssize_t n;
      do
        n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
      if (n >= 0)
        sent = static_cast<std::size_t>(n);
      else if (errno == EAGAIN || errno == EWOULDBLOCK)
        blocked = true;
      else
        next_ec = boost::system::error_code(errno, boost::system::system_category());
    });
    if (ec || blocked)
      return false;
    serializer.consume(sent);
  }
  return true;
}

// Writes an answer, only its header for a HEAD request, within `limit`. Meanwhile, and after it
// until the next request arrives, the connection waits on its client, which has to take the
// answer: its place may go to a client that needs one, and if it has not taken the answer in time
// its connection is closed. False when the answer did not go out whole.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, ConnectionTable::Slot& slot,
                                   Response& response, bool header_only, Limits::Millis limit) {
  slot.waiting();
  boost::system::error_code ec;
  // The status and headers, Content-Length included, without the body for HEAD.
  http::response_serializer<Response::body_type> serializer(response);
  if (header_only)
    serializer.split(true);
  // A small answer fits the socket's buffer at once: only what does not is waited for, within
  // the limit.
  if (send_now(stream.socket(), serializer, header_only, ec))
    co_return true;
  if (ec)
    co_return false;
  stream.expires_after(limit);
  if (header_only)
    co_await http::async_write_header(stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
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
  auto watch = std::make_shared<IdleWatch>(stream.socket(), limits.keep_alive_idle);
  struct StopWatch {
    IdleWatch& watch;
    ~StopWatch() { watch.stop(); }
  } stop_watch{*watch};
  for (bool first = true;; first = false) {
    slot->waiting();
    boost::system::error_code ec;
    if (!first && buffer.size() == 0 && !co_await next_request_begins(stream, buffer, *watch))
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
