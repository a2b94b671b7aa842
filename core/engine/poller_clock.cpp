/*
 * Supplies the real clock that run_poller sleeps on and turns a configured interval into a usable
 * period.
 */
#include "core/engine/poller_clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace brindle {

namespace {

class SteadyPollerClock final : public PollerClock {
public:
  time_point now() override { return std::chrono::steady_clock::now(); }

  bool sleep_until(time_point t, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing but the stop request or the deadline ends the wait.
    woken.wait_until(lock, stop, t, [] { return false; });
    // A stop requested just as the deadline passes still yields false, so no further pass begins.
    return !stop.stop_requested();
  }
};

} // namespace

std::shared_ptr<PollerClock> steady_poller_clock() {
  return std::make_shared<SteadyPollerClock>();
}

std::chrono::seconds poll_period(std::uint64_t poll_interval_secs) {
  constexpr std::uint64_t century = 100ull * 365 * 24 * 3600;
  // run_poller divides by the period, so it must not be zero.
  if (poll_interval_secs == 0)
    return std::chrono::seconds(1);
  // Capped before the cast: 2^64 - 1 becomes 3153600000 rather than -1.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(poll_interval_secs, century)));
}

} // namespace brindle
