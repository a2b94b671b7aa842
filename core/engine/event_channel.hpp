#pragma once

#include "core/model/records.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brindle {

// Broadcast channel of change events: a ring of the last `capacity` events and a cursor per
// receiver. A send never waits for a receiver; a receiver that falls more than `capacity` events
// behind skips to the oldest event still held.
//
// Async readers do not poll: each receiver may register a waker, called on the sending thread
// right after every send (outside the channel's lock). A waker should only schedule the read
// (post to an executor, cancel a timer), then the reader drains try_recv() until it is empty. A
// send that raced with set_waker() or with the receiver's end may still call the previous waker
// once, so a waker must not assume that its reader is alive.
class EventChannel {
  struct Shared;
  struct ReceiverState;

public:
  static constexpr std::size_t default_capacity = 256;

  struct Received {
    Event event;
    // Events this receiver lost by lagging, just before `event`.
    std::uint64_t skipped = 0;
  };

  class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver();

    // The next event for this receiver, or none when it has seen every event sent so far.
    std::optional<Received> try_recv();
    // Replaces the waker; an empty function removes it. May be called from any thread.
    void set_waker(std::function<void()> waker);

  private:
    friend class EventChannel;
    void unsubscribe() noexcept;
    Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<ReceiverState> state)
        : shared_(std::move(shared)), state_(std::move(state)) {}
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<ReceiverState> state_;
  };

  explicit EventChannel(std::size_t capacity = default_capacity);

  // Gives every receiver that exists now its copy of the event. False (the event dropped) when
  // no receiver exists.
  bool send(Event event);
  // A receiver that sees the events sent from now on.
  Receiver subscribe();
  std::size_t receiver_count() const;

private:
  std::shared_ptr<Shared> shared_;
};

} // namespace brindle
