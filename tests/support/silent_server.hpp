#pragma once

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the handshake of the first
// connections, and nothing more ever happens, as with a server behind a dead network.
namespace brindle::test {

class SilentServer {
public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // Stops listening: connections waiting for it are reset.
  void close();

private:
  int fd_ = -1;
  int port_ = 0;
};

} // namespace brindle::test
