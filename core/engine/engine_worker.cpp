#include "core/engine/engine_worker.hpp"

namespace brindle {

std::jthread spawn_poller(std::shared_ptr<EngineWorker> worker,
                          std::shared_ptr<EventChannel> events, std::uint64_t poll_interval_secs,
                          std::shared_ptr<PollerClock> clock) {
  return std::jthread([worker = std::move(worker), events = std::move(events),
                       period = poll_period(poll_interval_secs),
                       clock = std::move(clock)](std::stop_token stop) {
    auto with_engine = [&](const std::function<void(Engine&)>& job) {
      worker->call(job, "poller pass");
    };
    run_poller([&] { return run_sync_pass(with_engine); }, *events, period, *clock, stop);
  });
}

} // namespace brindle
