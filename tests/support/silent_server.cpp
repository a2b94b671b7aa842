/*
 * Holds a listening loopback socket for its lifetime; close sets fd_ to -1, so the destructor can
 * safely repeat it.
 */
#include "tests/support/silent_server.hpp"

#include "tests/support/loopback.hpp"

#include <unistd.h>

namespace brindle::test {

SilentServer::SilentServer() {
  auto listener = listen_on_loopback();
  fd_ = listener.fd;
  port_ = listener.port;
}

SilentServer::~SilentServer() {
  close();
}

void SilentServer::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

} // namespace brindle::test
