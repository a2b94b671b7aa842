#pragma once

#include <cstddef>

namespace brindle::daemon::api {

// What a connection's socket holds for reading, looked at without taking it and without waiting.
// A socket reported readable may hold nothing after all (the readiness was an old one), so a
// wait for reading is always followed by this look.
enum class Incoming {
  Bytes,   // the client has sent something
  Nothing, // not yet
  End,     // the client has stopped sending (closed, or only its sending side)
  Failed,  // reset, or another error: the client is gone
};

Incoming peek_incoming(int fd);
// Takes up to `size` bytes the socket holds into `data`, without waiting; `taken` says how many
// (none unless Bytes).
Incoming receive_incoming(int fd, void* data, std::size_t size, std::size_t& taken);

} // namespace brindle::daemon::api
