#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace brindle {

// The poller's notion of time, so tests can run many periods without waiting.
class PollerClock {
public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~PollerClock() = default;
  virtual time_point now() = 0;
  // Returns at `t`, at once when `t` has passed; false when `stop` was requested first.
  virtual bool sleep_until(time_point t, std::stop_token stop) = 0;
};

// The steady clock, sleeping on a condition variable that a stop request wakes.
std::shared_ptr<PollerClock> steady_poller_clock();

// The period of `poll_interval_secs`: 0 counts as 1 second. Absurdly long periods are capped at a
// century so that start + k * period stays representable.
std::chrono::seconds poll_period(std::uint64_t poll_interval_secs);

} // namespace brindle
