/*
 * Broadcasts change events without a send waiting for readers to catch up. One running count
 * numbers the events and picks their ring slots, and each receiver keeps its own cursor into that
 * count, so reading takes nothing from the others. The ring, the count and the receiver list share
 * one mutex in a block that the channel and its receivers co-own, so a receiver may outlive its
 * channel.
 */
#include "core/engine/event_channel.hpp"

#include <algorithm>
#include <cassert>

namespace brindle {

struct EventChannel::ReceiverState {
  // Sequence number of the next event this receiver reads.
  std::uint64_t cursor = 0;
  std::shared_ptr<std::function<void()>> waker;
};

struct EventChannel::Shared {
  explicit Shared(std::size_t cap) : ring(cap) {}

  mutable std::mutex mutex;
  std::vector<std::optional<Event>> ring;
  // Sequence number the next sent event gets; event s lives in ring[s % capacity].
  std::uint64_t next_seq = 0;
  // Not owning: each state belongs to a Receiver, which takes its pointer out in unsubscribe()
  // before the state is freed.
  std::vector<ReceiverState*> receivers;

  // With 256 slots and next_seq at 300 the oldest event held is 44; until the ring has wrapped it
  // is 0.
  std::uint64_t oldest_held() const { return next_seq > ring.size() ? next_seq - ring.size() : 0; }
};

EventChannel::EventChannel(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {
  assert(capacity > 0);
}

bool EventChannel::send(Event event) {
  // These shared copies keep a waker alive through its call even if set_waker() replaces it
  // meanwhile.
  std::vector<std::shared_ptr<std::function<void()>>> wakers;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers.empty())
      return false;
    shared_->ring[shared_->next_seq % shared_->ring.size()] = std::move(event);
    ++shared_->next_seq;
    for (auto* receiver : shared_->receivers)
      if (receiver->waker)
        wakers.push_back(receiver->waker);
  }
  // Outside the lock, so a waker may read from the channel right away.
  for (auto& waker : wakers)
    (*waker)();
  return true;
}

EventChannel::Receiver EventChannel::subscribe() {
  auto state = std::make_shared<ReceiverState>();
  std::lock_guard lock(shared_->mutex);
  state->cursor = shared_->next_seq;
  shared_->receivers.push_back(state.get());
  return Receiver(shared_, std::move(state));
}

std::size_t EventChannel::receiver_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->receivers.size();
}

EventChannel::Receiver& EventChannel::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // Must come first, while shared_ and state_ still name the old registration.
    unsubscribe();
    shared_ = std::move(other.shared_);
    state_ = std::move(other.state_);
  }
  return *this;
}

EventChannel::Receiver::~Receiver() {
  unsubscribe();
}

void EventChannel::Receiver::unsubscribe() noexcept {
  if (!shared_)
    return; // moved from
  std::lock_guard lock(shared_->mutex);
  std::erase(shared_->receivers, state_.get());
}

std::optional<EventChannel::Received> EventChannel::Receiver::try_recv() {
  std::lock_guard lock(shared_->mutex);
  std::uint64_t skipped = 0;
  // With 4 slots, next_seq 10 and cursor 3, the oldest event held is 6: skipped becomes 3 and the
  // read goes on at slot 6 % 4 = 2.
  if (state_->cursor < shared_->oldest_held()) {
    skipped = shared_->oldest_held() - state_->cursor;
    state_->cursor = shared_->oldest_held();
  }
  if (state_->cursor == shared_->next_seq)
    return std::nullopt;
  Received received{*shared_->ring[state_->cursor % shared_->ring.size()], skipped};
  ++state_->cursor;
  return received;
}

void EventChannel::Receiver::set_waker(std::function<void()> waker) {
  auto shared_waker = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
  std::lock_guard lock(shared_->mutex);
  state_->waker = std::move(shared_waker);
}

} // namespace brindle
