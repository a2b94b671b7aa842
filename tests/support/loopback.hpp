#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// TCP on 127.0.0.1 for tests and benchmarks: listeners on a port the system picks, connections to
// a port. Plain descriptors: the caller closes what it gets. Written inline, so a test program
// that compiles a single support file (a canned server) needs no library for it.
namespace brindle::test {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

namespace detail {

inline sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

} // namespace detail

// A socket listening on 127.0.0.1 at a port the system picked; throws when it cannot listen.
inline LoopbackListener listen_on_loopback(int backlog = 16) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = detail::loopback_address(0);
  socklen_t length = sizeof addr;
  if (listener.fd < 0 ||
      ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (listener.fd >= 0)
      ::close(listener.fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  listener.port = ntohs(addr.sin_port);
  return listener;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int free_port() {
  auto listener = listen_on_loopback(1);
  ::close(listener.fd);
  return listener.port;
}

// A connected socket to 127.0.0.1:port, or -1 when nothing accepts there. A `receive_buffer`
// other than 0 is set as the socket's receive buffer before it connects.
inline int try_connect_loopback(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr = detail::loopback_address(port);
  if ((receive_buffer > 0 &&
       ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to 127.0.0.1:port; throws when nothing accepts there.
inline int connect_loopback(int port, int receive_buffer = 0) {
  int fd = try_connect_loopback(port, receive_buffer);
  if (fd < 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  return fd;
}

} // namespace brindle::test
