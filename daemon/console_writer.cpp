/*
 * Moves console output onto a thread of its own, fed through a bounded queue that both sides
 * share. Callers push lines and count those refused; stopping the queue lets the thread drain it,
 * signal that it has finished and end.
 */
#include "daemon/console_writer.hpp"

#include "core/platform/fd_io_posix.hpp"

#include <utility>

namespace brindle::daemon {

ConsoleWriter::ConsoleWriter(int fd, std::size_t capacity, Notice notice)
    : shared_(std::make_shared<Shared>(capacity)), notice_(std::move(notice)),
      done_(shared_->finished.get_future()) {
  // The thread captures the shared part and the descriptor, not `this`, because it may run on
  // after being detached and this object destroyed.
  thread_ = std::thread([shared = shared_, fd] {
    std::string batch;
    for (auto lines = shared->queue.take_all(); !lines.empty(); lines = shared->queue.take_all()) {
      batch.clear();
      for (const auto& line : lines)
        batch += line;
      // A console that fails (its reader gone) loses these lines; the file has them.
      (void)platform::write_all(fd, batch);
    }
    shared->finished.set_value();
  });
}

ConsoleWriter::~ConsoleWriter() {
  stop(std::chrono::seconds(1));
}

void ConsoleWriter::write(std::string line) {
  std::lock_guard lock(mutex_);
  if (gap_ > 0) {
    // No room even for the notice: the current line joins the gap, so 3 becomes 4, and a later
    // notice reports them all.
    if (!shared_->queue.push(notice_(gap_))) {
      ++gap_;
      dropped_.fetch_add(1);
      return;
    }
    gap_ = 0;
  }
  if (!shared_->queue.push(std::move(line))) {
    ++gap_;
    dropped_.fetch_add(1);
  }
}

void ConsoleWriter::stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable())
    return;
  shared_->queue.stop();
  if (done_.wait_for(grace) == std::future_status::ready)
    thread_.join();
  else
    thread_.detach();
}

} // namespace brindle::daemon
