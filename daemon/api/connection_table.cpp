#include "daemon/api/connection_table.hpp"

#include <algorithm>

namespace brindle::daemon::api {

ConnectionTable::Slot::Slot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry)
    : table_(std::move(table)), entry_(std::move(entry)) {}

ConnectionTable::Slot::~Slot() {
  std::lock_guard lock(table_->mutex_);
  table_->give_up(*entry_);
}

void ConnectionTable::Slot::waiting() {
  std::lock_guard lock(table_->mutex_);
  if (entry_->admitted)
    table_->enter_waiting(entry_);
}

bool ConnectionTable::Slot::busy() {
  std::lock_guard lock(table_->mutex_);
  table_->leave_waiting(*entry_);
  return entry_->admitted;
}

void ConnectionTable::enter_waiting(const std::shared_ptr<Entry>& entry) {
  if (entry->is_waiting)
    return;
  waiting_.push_back(entry);
  entry->place = std::prev(waiting_.end());
  entry->is_waiting = true;
}

void ConnectionTable::leave_waiting(Entry& entry) {
  if (!entry.is_waiting)
    return;
  waiting_.erase(entry.place);
  entry.is_waiting = false;
}

void ConnectionTable::give_up(Entry& entry) {
  leave_waiting(entry);
  if (entry.admitted) {
    entry.admitted = false;
    --admitted_;
  }
}

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::admit(std::function<void()> close) {
  auto entry = std::make_shared<Entry>();
  entry->close = std::move(close);
  std::shared_ptr<Entry> displaced;
  {
    std::lock_guard lock(mutex_);
    if (admitted_ >= capacity_) {
      if (waiting_.empty())
        return nullptr;
      displaced = waiting_.front();
      give_up(*displaced);
    }
    ++admitted_;
    enter_waiting(entry);
  }
  if (displaced)
    displaced->close();
  return std::make_unique<Slot>(shared_from_this(), std::move(entry));
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

std::size_t connection_capacity(std::size_t configured, std::size_t file_limit) {
  // What the rest of the service may hold open at once: its log, the listener, the runtime's own
  // descriptors, a few connections to the server, the pipes of a child or two and the sign-in's
  // listener with its browser connections. Small limits keep half for that.
  constexpr std::size_t most_reserved = 128;
  const std::size_t reserve = std::min(most_reserved, file_limit / 2);
  return std::max<std::size_t>(1, std::min(configured, file_limit - reserve));
}

} // namespace brindle::daemon::api
