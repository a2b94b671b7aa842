#include "daemon/api/incoming.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace brindle::daemon::api {

Incoming peek_incoming(int fd) {
  char byte;
  auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0)
    return Incoming::Bytes;
  if (n == 0)
    return Incoming::End;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Incoming::Nothing
                                                                   : Incoming::Failed;
}

} // namespace brindle::daemon::api
