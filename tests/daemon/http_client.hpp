#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A plain HTTP/1.1 client for tests: requests are written byte for byte as given, so a test can
// send what a browser or a broken client would.
namespace brindle::test {

struct Reply {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool keep_alive = true;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : std::string(it->value());
  }
};

// One connection to 127.0.0.1:port; several requests may go over it in turn.
class HttpConnection {
public:
  explicit HttpConnection(int port);
  // Sends `raw` as it is and reads one answer (without a body for a HEAD request). Throws when
  // the connection ends before a whole answer, or nothing comes within `limit`.
  Reply exchange(const std::string& raw, bool head = false,
                 std::chrono::seconds limit = std::chrono::seconds(30));
  // Whether the server has closed the connection (reads end of stream within `limit`).
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Builds a request: method, target, extra header lines ("Name: value"), body (Content-Length
// is added when there is one or when the method is POST).
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {},
                         const std::optional<std::string>& body = std::nullopt);

// One request on a connection of its own.
Reply http(int port, const std::string& method, const std::string& target,
           const std::vector<std::string>& headers = {},
           const std::optional<std::string>& body = std::nullopt);

} // namespace brindle::test
