#pragma once

// TCP on 127.0.0.1 for tests and benchmarks: listeners on a port the system picks, connections to
// a port. Plain descriptors: the caller closes what it gets.
namespace brindle::test {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// A socket listening on 127.0.0.1 at a port the system picked; throws when it cannot listen.
LoopbackListener listen_on_loopback(int backlog = 16);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

// A connected socket to 127.0.0.1:port, or -1 when nothing accepts there.
int try_connect_loopback(int port);

// A connected socket to 127.0.0.1:port; throws when nothing accepts there.
int connect_loopback(int port);

} // namespace brindle::test
