#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace brindle::test {

// A WebSocket client of the service's event stream, offering `protocols` (e.g. "bearer, TOKEN").
// Throws when the upgrade is refused.
class EventClient {
public:
  EventClient(int port, const std::string& protocols);

  // The upgrade's answer.
  const boost::beast::websocket::response_type& answer() const { return answer_; }
  // The next message, or "" when none comes within `limit` (or the stream has ended).
  std::string next(std::chrono::seconds limit);

private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::beast::websocket::response_type answer_;
  // A read that outlasted its call stays pending for the next: cancelled, it would leave the
  // stream unusable.
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<std::string> arrived_;
};

} // namespace brindle::test
