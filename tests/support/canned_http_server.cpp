/*
 * Serves HTTP requests one at a time on a background thread. The constructor opens the listener
 * and starts the thread, which accepts a connection, reads one request, stores a copy, calls the
 * handler and writes its answer before accepting again. The handler therefore runs on the server
 * thread, and a slow one holds up later connections. The request list is shared with callers of
 * requests() under a mutex, and the destructor ends the loop through an atomic flag.
 */
#include "tests/support/canned_http_server.hpp"

#include "tests/support/loopback.hpp"

#include <cctype>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindle::test {

CannedHttpServer::CannedHttpServer(Handler handler) : handler_(std::move(handler)) {
  // The thread starts last because serve() uses the descriptor stored here. Clients may connect
  // before its first poll: the socket already listens, so they wait in the backlog.
  auto listener = listen_on_loopback();
  listen_fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  stop_ = true;
  // Joining before the close keeps serve() from polling a closed descriptor. A request in progress
  // is finished first, including its delay.
  thread_.join();
  ::close(listen_fd_);
}

std::string CannedHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<CannedRequest> CannedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void CannedHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle server takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0)
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    handle(fd);
    ::close(fd);
  }
}

void CannedHttpServer::handle(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t header_end;
  // A read may end anywhere, even inside the blank line, so the search covers all bytes so far. A
  // peer that leaves before the head is complete is neither recorded nor answered.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  CannedRequest request;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a".
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // The head was cut before its final line break, so the last header runs to the end of the
    // string.
    if (end == std::string::npos)
      end = head.size();
    auto line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end())
    length = std::stoul(it->second);
  // Body bytes may have arrived in the same read as the head; the loop fetches just what
  // Content-Length says is still to come.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    // Recorded before the answer goes out, so a client that has its answer finds the request in
    // requests(). The lock ends before the handler is called, which lets the handler call
    // requests() itself.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  CannedResponse response = handler_(request);
  if (response.delay.count() > 0)
    std::this_thread::sleep_for(response.delay);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Canned\r\n";
  for (const auto& [name, value] : response.headers)
    out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + response.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    sent += static_cast<std::size_t>(n);
  }
}

} // namespace brindle::test
