#pragma once

#include "core/engine/event_channel.hpp"
#include "core/engine/poller_clock.hpp"
#include "core/error.hpp"
#include "core/model/records.hpp"
#include "core/util/uuid.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// One repository or one task that a pass could not handle; the pass went on without it.
struct PassFailure {
  std::string repo;
  std::optional<Uuid> task_id;
  CoreError error;
};

// What one poller pass found: the events in the order found, and what it had to skip.
struct PassOutcome {
  std::vector<Event> events;
  std::vector<PassFailure> failures;
};

// Runs passes until `stop` is requested. Passes are due at start + k * period, the first at once.
// A pass that starts late (after a slow pass, a busy engine, a process stopped for a while) stands
// for every due time it missed, and the next is the first due after its start: a stop of a minute
// is followed by one pass, not by sixty at once against the server.
// After each pass has returned, so after it has let go of the engine, every failure is logged as
// the WARN "poller sync failed" and the events are sent in order.
void run_poller(const std::function<PassOutcome()>& run_pass, EventChannel& events,
                std::chrono::seconds period, PollerClock& clock, std::stop_token stop);

} // namespace brindle
