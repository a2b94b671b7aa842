#include "core/engine/poller.hpp"

#include "core/log.hpp"

#include <utility>

namespace brindle {

namespace {
// The poller runs only in the service, and its lines go by the service's own name.
constexpr std::string_view log_target = "brindled::poller";
} // namespace

void run_poller(const std::function<PassOutcome()>& run_pass, EventChannel& events,
                std::chrono::seconds period, PollerClock& clock, std::stop_token stop) {
  // Deadlines are counted from one start instead of re-armed after each pass: a re-armed timer
  // drifts by the length of every pass.
  const auto start = clock.now();
  for (std::int64_t k = 0;;) {
    if (!clock.sleep_until(start + period * k, stop))
      return;
    // This pass serves every due time up to now: the next is the first after it. A poller that
    // fell behind (a stopped process, a slow pass) runs one pass for all it missed, not a burst.
    k = (clock.now() - start) / period + 1;
    PassOutcome outcome = run_pass();
    for (const auto& failure : outcome.failures) {
      if (failure.task_id)
        log::warn(log_target, "poller sync failed",
                  {log::display("error", failure.error.display()), log::text("repo", failure.repo),
                   log::display("task_id", failure.task_id->to_string())});
      else
        log::warn(
            log_target, "poller sync failed",
            {log::display("error", failure.error.display()), log::text("repo", failure.repo)});
    }
    // No receiver is no failure: the event simply reaches nobody.
    for (auto& event : outcome.events)
      events.send(std::move(event));
  }
}

} // namespace brindle
