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
    // A pass waits for a project's server reads for half a period at most: the other projects'
    // events then still come within two periods of their change, whatever one server does.
    ServerReads reads;
    const auto read_limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(period) / 2;
    run_poller([&] { return run_sync_pass(with_engine, reads, read_limit); }, *events, period,
               *clock, stop);
  });
}

} // namespace brindle
