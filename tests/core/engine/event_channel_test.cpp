/*
 * Checks how an EventChannel hands each sent event to its receivers, which read at their own pace
 * through try_recv. A receiver starts with the events sent after it subscribed, and one that falls
 * more than 256 behind loses the oldest and is told how many. The tests run on one thread, so what
 * a send causes can be checked right after it.
 */
#include "core/engine/event_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace brindle {
namespace {

Event lock_event(int n) {
  return event::LockAcquired{"acme/game", "f" + std::to_string(n), "bo"};
}

// Reads until nothing is waiting and adds up the skipped counts the events carry; a null `skipped`
// leaves the count out.
std::vector<Event> drain(EventChannel::Receiver& receiver, std::uint64_t* skipped = nullptr) {
  std::vector<Event> events;
  while (auto received = receiver.try_recv()) {
    if (skipped)
      *skipped += received->skipped;
    events.push_back(received->event);
  }
  return events;
}

TEST(EventChannel, EveryReceiverGetsEachEventSentAfterItSubscribed) {
  EventChannel channel;
  auto early = channel.subscribe();
  channel.send(lock_event(1));
  auto late = channel.subscribe();
  channel.send(lock_event(2));

  EXPECT_EQ(drain(early), (std::vector<Event>{lock_event(1), lock_event(2)}));
  EXPECT_EQ(drain(late), (std::vector<Event>{lock_event(2)}));
  EXPECT_FALSE(early.try_recv());
}

TEST(EventChannel, ReceiversCountUntilTheyAreGone) {
  EventChannel channel;
  // send reports whether there was a receiver, so it is false with none.
  EXPECT_FALSE(channel.send(lock_event(1)));
  {
    auto receiver = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 1u);
    EXPECT_TRUE(channel.send(lock_event(2)));
    // Assigning over a receiver ends the one it held.
    receiver = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 1u);
    EXPECT_TRUE(channel.send(lock_event(3)));
    // Event 2 went to the replaced receiver and is gone with it; the new one subscribed later and
    // holds only event 3.
    EXPECT_EQ(drain(receiver), (std::vector<Event>{lock_event(3)}));
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
  EXPECT_FALSE(channel.send(lock_event(4)));
}

TEST(EventChannel, LaggingReceiverSkipsToOldestHeldEvent) {
  EventChannel channel; // the service's capacity of 256
  auto slow = channel.subscribe();
  auto fast = channel.subscribe();
  std::vector<Event> fast_seen;
  for (int i = 0; i < 300; ++i) {
    channel.send(lock_event(i));
    auto more = drain(fast);
    fast_seen.insert(fast_seen.end(), more.begin(), more.end());
  }
  EXPECT_EQ(fast_seen.size(), 300u);

  std::uint64_t skipped = 0;
  auto slow_seen = drain(slow, &skipped);
  // 300 events less the 256 held leaves 44 lost, numbers 0 to 43, so reading resumes at 44.
  EXPECT_EQ(skipped, 44u);
  ASSERT_EQ(slow_seen.size(), 256u);
  EXPECT_EQ(slow_seen.front(), lock_event(44));
  EXPECT_EQ(slow_seen.back(), lock_event(299));
}

TEST(EventChannel, WakerRunsAfterEachSendAndMayReadAtOnce) {
  EventChannel channel;
  auto receiver = channel.subscribe();
  std::vector<Event> read_in_waker;
  receiver.set_waker([&] {
    while (auto received = receiver.try_recv())
      read_in_waker.push_back(received->event);
  });
  channel.send(lock_event(1));
  channel.send(lock_event(2));
  EXPECT_EQ(read_in_waker, (std::vector<Event>{lock_event(1), lock_event(2)}));

  // An empty function removes the waker; event 3 then stays queued until drained by hand.
  receiver.set_waker({});
  channel.send(lock_event(3));
  EXPECT_EQ(read_in_waker.size(), 2u);
  EXPECT_EQ(drain(receiver), (std::vector<Event>{lock_event(3)}));
}

} // namespace
} // namespace brindle
