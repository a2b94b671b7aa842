/*
 * Turns one non-waiting recv into four states, shared by a look that leaves the data queued and a
 * read that takes it.
 */
#include "daemon/api/incoming.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace brindle::daemon::api {

namespace {

Incoming recv_now(int fd, void* data, std::size_t size, int flags, std::size_t& taken) {
  taken = 0;
  for (;;) {
    auto n = ::recv(fd, data, size, flags | MSG_DONTWAIT);
    if (n > 0) {
      taken = static_cast<std::size_t>(n);
      return Incoming::Bytes;
    }
    // A `size` of 0 would also land here and pass for End, so callers need room for a byte.
    if (n == 0)
      return Incoming::End;
    // A signal interrupted the call; that says nothing about the client.
    if (errno == EINTR)
      continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Incoming::Nothing : Incoming::Failed;
  }
}

} // namespace

Incoming peek_incoming(int fd) {
  char byte;
  std::size_t taken;
  return recv_now(fd, &byte, 1, MSG_PEEK, taken);
}

Incoming receive_incoming(int fd, void* data, std::size_t size, std::size_t& taken) {
  return recv_now(fd, data, size, 0, taken);
}

} // namespace brindle::daemon::api
