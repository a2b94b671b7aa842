/*
 * Builds raw HTTP/1.1 request text, sends it over a loopback connection and parses the answer into
 * a Reply. http() does all this for a single request and drops the connection on return. Tests
 * that reuse a connection or send a request in pieces call exchange() themselves.
 */
#include "tests/daemon/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>

namespace brindle::test {

namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

HttpConnection::HttpConnection(int port) : socket_(io_) {
  socket_.connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}

namespace {
// Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
void set_receive_limit(tcp::socket& socket, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
} // namespace

Reply HttpConnection::exchange(const std::string& raw, bool head, std::chrono::seconds limit) {
  boost::system::error_code ec;
  boost::asio::write(socket_, boost::asio::buffer(raw), ec);
  // A server that refuses a request early may stop reading before all of it was sent; its
  // answer is still read below.
  set_receive_limit(socket_, limit);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head);
  // buffer_ belongs to the connection because a read may take in bytes beyond this answer; the
  // next exchange starts with them.
  bhttp::read(socket_, buffer_, parser, ec);
  if (ec)
    throw std::runtime_error("no whole answer: " + ec.message());
  Reply reply;
  auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& field : res.base())
    reply.headers.insert(field.name_string(), field.value());
  reply.body = res.body();
  reply.keep_alive = res.keep_alive();
  return reply;
}

// Reads the socket directly and so doesn't see bytes left in buffer_; call it once the last answer
// has been read whole. A byte that arrives is consumed and means "still open", as does a timeout.
// A reset counts as closed, since closing with unread input can cause one.
bool HttpConnection::closed_by_server(std::chrono::milliseconds limit) {
  set_receive_limit(socket_, limit);
  char byte;
  auto n = ::recv(socket_.native_handle(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers,
                         const std::optional<std::string>& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers)
    text += h + "\r\n";
  if (body || method == "POST")
    text += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n";
  text += "\r\n";
  if (body)
    text += *body;
  return text;
}

Reply http(int port, const std::string& method, const std::string& target,
           const std::vector<std::string>& headers, const std::optional<std::string>& body) {
  HttpConnection connection(port);
  return connection.exchange(request_text(method, target, headers, body), method == "HEAD");
}

} // namespace brindle::test
