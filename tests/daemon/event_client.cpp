/*
 * Connects and upgrades synchronously, then reads one message per next() by running the io_context
 * for a bounded time.
 */
#include "tests/daemon/event_client.hpp"

#include <boost/beast/core/buffers_to_string.hpp>

namespace brindle::test {

namespace websocket = boost::beast::websocket;

EventClient::EventClient(int port, const std::string& protocols) {
  ws_.next_layer().connect(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
    req.set(boost::beast::http::field::sec_websocket_protocol, protocols);
  }));
  ws_.handshake(answer_, "127.0.0.1", "/events");
}

std::string EventClient::next(std::chrono::seconds limit) {
  if (!reading_) {
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      reading_ = false;
      // A failed read stores an empty string, so callers see the same "" as for a timeout.
      arrived_ = ec ? std::string() : boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
    });
  }
  // Completing a read leaves the context out of work and stopped; without the restart, run_for
  // would return at once.
  io_.restart();
  io_.run_for(limit);
  std::string message = arrived_.value_or("");
  arrived_.reset();
  return message;
}

} // namespace brindle::test
