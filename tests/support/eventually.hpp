#pragma once

#include <chrono>
#include <thread>

namespace brindle::test {

// Waits, in steps of 50 ms, until `done` holds or `limit` has passed; yields whether it held. For
// what another process does in its own time (a service's poller, a server holding a request), so
// a test waits for the state it needs instead of for a fixed time.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

} // namespace brindle::test
