#pragma once

#include "core/limits.hpp"
#include "core/log.hpp"
#include "daemon/log_filter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brindle::daemon {

class ConsoleWriter;

// A bounded first-in-first-out queue of log lines. A push never waits: when the queue is full the
// new line is dropped and counted.
class LogLineQueue {
public:
  explicit LogLineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the line was dropped because the queue was full.
  bool push(std::string line);
  // Waits until lines are queued or `stop` is called, then takes every queued line. An empty result
  // means the queue was stopped and is empty.
  std::deque<std::string> take_all();
  // Takes every queued line without waiting.
  std::deque<std::string> try_take_all();
  void stop();
  std::uint64_t dropped() const { return dropped_.load(); }

private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

// The service log: every event that passes the filter is queued for the console (standard error)
// and for `brindled.log`, each written by a background thread of its own. Logging never waits for
// the disk or for whoever reads the console: a console that falls behind drops lines and says how
// many once it takes output again (ConsoleWriter); the file is the record. The file's thread also
// keeps its size bounded: before a line would take it past `rotate_bytes`, the file becomes
// `brindled.log.1` (replacing the one before) and a new file is started. A line that a full disk
// cut short, in this run or an earlier one, is ended before the next line is appended.
class ServiceLog final : public log::Sink, public std::enable_shared_from_this<ServiceLog> {
public:
  static constexpr std::size_t default_queue_capacity = 128'000;
  static constexpr std::size_t default_console_capacity = 1'000;

  struct Options {
    LogFilter filter = LogFilter::standard();
    bool colour = true;
    int console_fd = 2;
    std::size_t queue_capacity = default_queue_capacity;
    std::uint64_t rotate_bytes = Limits{}.log_rotate_bytes;
    std::size_t console_capacity = default_console_capacity;
  };

  // Opens (creating when missing, with its folder) `file` for appending, readable by the user
  // alone, and starts the writer. Throws std::system_error when the file cannot be opened or the
  // thread cannot start.
  ServiceLog(const std::filesystem::path& file, Options options);
  ~ServiceLog() override;
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Record& record) override;

  // Lets both writers write out what is queued for at most `grace`, then stops them. Lines logged
  // afterwards go nowhere.
  void shutdown(std::chrono::milliseconds grace);
  std::uint64_t dropped() const { return queue_.dropped(); }

  // The colour rule: colours unless NO_COLOR is set to non-empty UTF-8 text.
  static bool colour_from_env(const char* no_color);

private:
  void run_writer();
  // Appends `data` to the file, first moving the file aside when it has grown past the limit.
  void append(std::string_view data);
  void rotate();
  // Ends the file's last line when a failed write left it without its line feed.
  void end_cut_line();

  Options options_;
  std::filesystem::path path_;
  int file_fd_ = -1;
  std::uint64_t file_size_ = 0; // touched by the writer only, once it runs
  bool write_failed_ = false;   // touched by the writer only
  LogLineQueue queue_;
  std::unique_ptr<ConsoleWriter> console_;
  std::atomic<bool> writing_file_{true};
  std::promise<void> writer_finished_;
  std::future<void> writer_done_;
  std::thread writer_;
};

} // namespace brindle::daemon
