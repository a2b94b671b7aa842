#include "daemon/api/events.hpp"

#include "core/model/records_json.hpp"
#include "daemon/api/responses.hpp"
#include "daemon/api/websocket_handshake.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

namespace brindle::daemon::api {

namespace websocket = beast::websocket;

asio::awaitable<Outcome> open_event_stream(Exchange& exchange, const PathMatch&, AppState& state) {
  if (auto rejection = check_websocket_handshake(exchange.head()))
    co_return rejection_response(*rejection, exchange.version());
  // Subscribed before the answer goes out, so an event sent meanwhile is not missed.
  co_return UpgradeToEvents{state.event_tx->subscribe(), offers_bearer(exchange.head()),
                            state.limits.answer_write};
}

asio::awaitable<void> stream_events(beast::tcp_stream stream, const RequestHead& request,
                                    UpgradeToEvents upgrade) {
  auto executor = co_await asio::this_coro::executor;
  // The handshake was checked above with our own rules and texts; Beast is handed a request in
  // its canonical form so that it cannot refuse what we accepted, and the accept value is worked
  // out from the client's real key.
  http::request<http::empty_body> canonical{http::verb::get, "/events", 11};
  canonical.set(http::field::host, "localhost");
  canonical.set(http::field::connection, "upgrade");
  canonical.set(http::field::upgrade, "websocket");
  canonical.set(http::field::sec_websocket_version, "13");
  canonical.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
  std::string key(header_value(request, http::field::sec_websocket_key));

  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    res.set(http::field::sec_websocket_accept, std::string_view(accept.data(), accept.size()));
    if (upgrade.select_bearer)
      res.set(http::field::sec_websocket_protocol, "bearer");
    res.set(http::field::server, "brindled");
    add_cors_headers(res);
  }));
  boost::system::error_code ec;
  co_await ws.async_accept(canonical, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return;
  ws.text(true);

  // The channel calls the waker on the sending thread after each send; it only cancels the
  // timer this stream sleeps on, on this stream's own executor.
  struct Wake {
    explicit Wake(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
  };
  auto wake = std::make_shared<Wake>(executor);
  upgrade.receiver.set_waker(
      [wake] { asio::post(wake->timer.get_executor(), [wake] { wake->timer.cancel(); }); });

  // Every subscriber is read from, so that one that goes away, with or without a close frame, is
  // dropped at once rather than at the first event that fails to reach it. What it sends is
  // ignored; control frames get the protocol's own answers.
  bool gone = false;
  auto read_until_gone = [&]() -> asio::awaitable<void> {
    std::array<char, 512> ignored;
    boost::system::error_code read_ec;
    while (!read_ec)
      co_await ws.async_read_some(asio::buffer(ignored),
                                  asio::redirect_error(asio::use_awaitable, read_ec));
    gone = true;
    wake->timer.cancel();
  };
  auto relay = [&]() -> asio::awaitable<void> {
    while (!gone) {
      auto received = upgrade.receiver.try_recv();
      if (!received) {
        co_await wake->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // A lagging stream has skipped to the oldest event still held; the client is not told.
      auto text = serialize_event(received->event);
      // A subscriber that takes nothing would hold its connection's place for good (and this
      // stream would wait for ever): one that has not taken a message within the limit an HTTP
      // answer gets is closed. The socket's own timer is not used, as the read that runs beside
      // this write would share it. `written` tells a deadline that fired as the write ended (the
      // handler then already queued) that the stream is no longer its to close.
      auto written = std::make_shared<bool>(false);
      asio::steady_timer deadline(executor, upgrade.write_limit);
      deadline.async_wait([written, &ws](boost::system::error_code waited) {
        if (!waited && !*written)
          beast::get_lowest_layer(ws).close();
      });
      co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      *written = true;
      deadline.cancel();
      if (ec) {
        // The reader learns of it too and ends.
        beast::get_lowest_layer(ws).close();
        co_return;
      }
    }
  };
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_until_gone() && relay());
  }
  upgrade.receiver.set_waker({});
}

} // namespace brindle::daemon::api
