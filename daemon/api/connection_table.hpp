#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace brindle::daemon::api {

// The connections the local API holds open, at most `capacity` at once. A connection that is
// waiting on its client, for a request (a new one, or an idle keep-alive one) or for the client to
// take its answer, may be closed to make room; one whose request is being read or handled, or that
// carries the event stream, never is. So strangers that never speak or never read can fill the
// table, yet a client that comes with a request still gets in: it takes the place of the
// connection that has waited longest.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct Entry;

public:
  // A connection's place in the table, held for the connection's life.
  class Slot {
  public:
    Slot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // From now on the connection waits on its client and may be closed to make room.
    void waiting();
    // A request has arrived: the connection keeps its place until waiting() again. False when it
    // was already given up to make room; its close is on its way and the request is dropped.
    bool busy();

  private:
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<Entry> entry_;
  };

  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

  // A place for a new connection, which starts out waiting. At capacity the connection that has
  // waited longest gives up its place and `close` of that connection is called (on the caller's
  // thread, outside the table's lock). None when every place is held by a busy connection.
  std::unique_ptr<Slot> admit(std::function<void()> close);

  std::size_t size() const;

private:
  struct Entry {
    std::function<void()> close;
    bool admitted = true;
    bool is_waiting = false;
    std::list<std::shared_ptr<Entry>>::iterator place; // in waiting_ while is_waiting
  };

  // Under mutex_.
  void enter_waiting(const std::shared_ptr<Entry>& entry);
  void leave_waiting(Entry& entry);
  // Out of the table, waiting or not; its count freed once.
  void give_up(Entry& entry);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t admitted_ = 0;
  std::list<std::shared_ptr<Entry>> waiting_; // longest waiting first
};

// How many connections the local API may hold: `configured`, and below the process's limit of
// open files `file_limit` with room left for log, children's pipes, server calls and the sign-in.
std::size_t connection_capacity(std::size_t configured, std::size_t file_limit);

} // namespace brindle::daemon::api
