#include "daemon/api/exchange.hpp"

#include "daemon/api/incoming.hpp"
#include "daemon/api/router.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <poll.h>
#include <sys/socket.h>

namespace brindle::daemon::api {

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   std::chrono::milliseconds body_time)
    : stream_(stream), buffer_(buffer), parser_(parser), body_time_(body_time) {
  std::string_view target = parser_.get().target();
  path_ = target_path(target);
  query_ = target_query(target);
}

asio::awaitable<std::variant<std::string, Rejection>> Exchange::read_json_body() {
  auto type = head().find(http::field::content_type);
  if (type == head().end() || !is_json_content_type(type->value()))
    co_return missing_json_content_type();
  if (auto length = parser_.content_length(); length && *length > request_body_limit)
    co_return body_too_large();
  if (!parser_.is_done()) {
    boost::system::error_code ec;
    stream_.expires_after(body_time_);
    // A client that waits for the go-ahead before sending its body gets it now, and only now
    // that the request has passed routing, the token check and the content type.
    auto expect = head().find(http::field::expect);
    if (expect != head().end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream_, asio::buffer(go_ahead.data(), go_ahead.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    parser_.body_limit(request_body_limit);
    if (!ec)
      co_await http::async_read(stream_, buffer_, parser_,
                                asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    if (ec == http::error::body_limit)
      co_return body_too_large();
    if (ec)
      co_return body_unreadable(ec.message());
  }
  co_return std::move(parser_.get().body());
}

namespace {

// Returns only when cancelled.
asio::awaitable<void> wait_until_cancelled() {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

} // namespace

asio::awaitable<void> Exchange::watch_client_gone(AbandonFlag abandoned) {
  auto& socket = stream_.socket();
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_wait(asio::ip::tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted)
      co_return;
    if (!ec) {
      auto incoming = peek_incoming(socket.native_handle());
      if (incoming == Incoming::Nothing)
        continue;
      if (incoming == Incoming::Bytes) {
        // The client sent more (its next request): it is still there. Nothing more to learn
        // here.
        co_await wait_until_cancelled();
        co_return;
      }
      if (incoming == Incoming::End && !co_await closed_altogether())
        co_return;
    }
    abandoned->store(true);
    co_return;
  }
}

asio::awaitable<bool> Exchange::closed_altogether() {
  // HTTP/1.0 clients must not be sent an interim answer: without a way to ask, their request is
  // taken as still wanted.
  if (version() < 11) {
    co_await wait_until_cancelled();
    co_return false;
  }
  const int fd = stream_.socket().native_handle();
  // Written directly and whole, never half: it must not be cut by the cancellation that ends the
  // watch, or it would garble the answer that follows it. 25 bytes fit in any send buffer that
  // holds nothing of this request's answer yet.
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  auto sent = ::send(fd, interim.data(), interim.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(interim.size()))
    co_return true;
  // A client that has closed altogether answers with a reset, which arrives within a round trip;
  // one that has only stopped sending takes the interim answer and waits for the final one. Look
  // for the reset at widening intervals until the watch is cancelled.
  auto executor = co_await asio::this_coro::executor;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0)
      co_return true;
    asio::steady_timer wait(executor, pause);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return false; // cancelled: the request's work is done and its answer goes out
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

} // namespace brindle::daemon::api
