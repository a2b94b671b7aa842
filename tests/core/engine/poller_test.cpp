#include "core/engine/poller.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace brindle {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Time moves only when the poller sleeps or a pass says it took a while. The sleep numbered
// `late_sleep` (from 0) wakes up `late_by` after its time, as in a process stopped meanwhile.
class FakeClock : public PollerClock {
public:
  time_point now() override { return current; }
  bool sleep_until(time_point t, std::stop_token stop) override {
    if (stop.stop_requested())
      return false;
    if (t > current)
      current = t;
    if (sleeps++ == late_sleep)
      current += late_by;
    return true;
  }
  time_point current{std::chrono::hours(1000)};
  int sleeps = 0;
  int late_sleep = -1;
  std::chrono::seconds late_by{0};
};

// Runs the poller until `passes` passes have run; pass i takes durations[i] (0 when absent).
std::vector<std::chrono::seconds> pass_starts(std::chrono::seconds period, int passes,
                                              std::vector<std::chrono::seconds> durations,
                                              FakeClock clock = {}) {
  const auto origin = clock.current;
  EventChannel channel;
  std::stop_source stop;
  std::vector<std::chrono::seconds> starts;
  run_poller(
      [&] {
        starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.current - origin));
        if (starts.size() <= durations.size())
          clock.current += durations[starts.size() - 1];
        if (static_cast<int>(starts.size()) == passes)
          stop.request_stop();
        return PassOutcome{};
      },
      channel, period, clock, stop.get_token());
  return starts;
}

TEST(Poller, PassesAreDueAtStartPlusMultiplesOfThePeriod) {
  // The first pass runs at once; a slow first pass (25 s against a 10 s period) is followed at
  // once by one pass for the two due times it missed, and the schedule then continues without
  // drift.
  EXPECT_EQ(pass_starts(10s, 5, {25s, 1s, 1s, 1s}),
            (std::vector<std::chrono::seconds>{0s, 25s, 30s, 40s, 50s}));
  // Quick passes: no drift from their own length.
  EXPECT_EQ(pass_starts(10s, 3, {3s, 3s, 3s}), (std::vector<std::chrono::seconds>{0s, 10s, 20s}));
}

// A process stopped for a minute (SIGSTOP) while the poller slept: one pass when it goes on, then
// the schedule, never the sixty it missed at once.
TEST(Poller, AfterALongStopRunsOnePassForAllItMissed) {
  FakeClock stopped;
  stopped.late_sleep = 2;
  stopped.late_by = 60s;
  EXPECT_EQ(pass_starts(1s, 5, {}, stopped),
            (std::vector<std::chrono::seconds>{0s, 1s, 62s, 63s, 64s}));
}

TEST(Poller, ZeroIntervalCountsAsOneSecond) {
  EXPECT_EQ(poll_period(0), 1s);
  EXPECT_EQ(poll_period(15), 15s);
  EXPECT_EQ(pass_starts(poll_period(0), 3, {}), (std::vector<std::chrono::seconds>{0s, 1s, 2s}));
}

TEST(Poller, AfterEachPassLogsItsFailuresAndSendsItsEventsInOrder) {
  LogCapture log;
  FakeClock clock;
  EventChannel channel;
  auto receiver = channel.subscribe();
  std::stop_source stop;
  const Uuid task_id = Uuid::random_v4();
  run_poller(
      [&] {
        stop.request_stop();
        return PassOutcome{
            {event::LockAcquired{"acme/game", "a.psd", "ann"}, event::TaskUpdated{task_id}},
            {{"acme/game", std::nullopt, CoreError::lfs("no server")},
             {"acme/art", task_id, CoreError::auth("not signed in")}}};
      },
      channel, 10s, clock, stop.get_token());

  std::vector<Event> sent;
  while (auto received = receiver.try_recv())
    sent.push_back(received->event);
  EXPECT_EQ(sent, (std::vector<Event>{event::LockAcquired{"acme/game", "a.psd", "ann"},
                                      event::TaskUpdated{task_id}}));

  auto lines = log.events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "brindled::poller");
  EXPECT_EQ(lines[0].message, "poller sync failed");
  EXPECT_EQ(lines[0].fields.at(0),
            (std::pair<std::string, std::string>{"error", "git-lfs command failed: no server"}));
  EXPECT_EQ(lines[1].fields.at(0),
            (std::pair<std::string, std::string>{"error", "authentication failed: not signed in"}));
  EXPECT_EQ(lines[1].fields.at(2),
            (std::pair<std::string, std::string>{"task_id", task_id.to_string()}));
}

} // namespace
} // namespace brindle
