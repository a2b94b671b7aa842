#pragma once

#include "daemon/log_sink.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brindle::daemon {

// The console side of the log: lines are queued by whoever logs and written by a thread of its
// own. A console nobody reads (a pipe whose reader stopped draining it) blocks that thread alone;
// lines that no longer fit in the queue are dropped and counted, and once there is room again a
// notice of how many went comes first, where they were left out. The file log is the record.
class ConsoleWriter {
public:
  // What the notice of `dropped` left-out lines reads, as a whole line.
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  // Starts the writer on `fd`, which stays open. Throws std::system_error when the thread cannot
  // start.
  ConsoleWriter(int fd, std::size_t capacity, Notice notice);
  // stop() with a second's grace.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `line` without ever waiting.
  void write(std::string line);
  // Lets the writer write out what is queued for at most `grace`, then leaves it; lines written
  // afterwards are dropped. A writer held up by its console is left behind with what it holds.
  void stop(std::chrono::milliseconds grace);
  // Lines dropped so far.
  std::uint64_t dropped() const { return dropped_.load(); }

private:
  // What the thread uses: shared, so a writer left behind never outlives it.
  struct Shared {
    explicit Shared(std::size_t capacity) : queue(capacity) {}
    LogLineQueue queue;
    std::promise<void> finished;
  };

  std::shared_ptr<Shared> shared_;
  Notice notice_;
  std::mutex mutex_; // orders a notice before the line that follows the gap
  std::uint64_t gap_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  std::future<void> done_;
  std::thread thread_;
};

} // namespace brindle::daemon
