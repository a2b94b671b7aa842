#include "daemon/log_sink.hpp"

#include "core/util/text.hpp"
#include "daemon/log_line.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace brindle::daemon {

bool LogLineQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || lines_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return false;
    }
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::deque<std::string> LogLineQueue::take_all() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return stopped_ || !lines_.empty(); });
  return std::exchange(lines_, {});
}

std::deque<std::string> LogLineQueue::try_take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

void LogLineQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
}

void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

ServiceLog::ServiceLog(const std::filesystem::path& file, Options options)
    : options_(std::move(options)), queue_(options_.queue_capacity),
      writer_done_(writer_finished_.get_future()) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  file_fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file_fd_ < 0)
    throw std::system_error(errno, std::system_category(), file.string());
  try {
    writer_ = std::thread([this] { run_writer(); });
  } catch (...) {
    ::close(file_fd_);
    throw;
  }
}

ServiceLog::~ServiceLog() {
  queue_.stop();
  if (writer_.joinable())
    writer_.join();
  if (file_fd_ >= 0)
    ::close(file_fd_);
}

bool ServiceLog::colour_from_env(const char* no_color) {
  // A value that is not UTF-8 counts as unset.
  return no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
}

bool ServiceLog::enabled(log::Level level, std::string_view target) const {
  return options_.filter.enabled(level, target);
}

void ServiceLog::write(const log::Record& record) {
  // Each output reads the clock for itself, as each formats the line on its own.
  auto console = format_log_line(record, LogClock::now(), options_.colour);
  {
    std::lock_guard lock(console_mutex_);
    write_fully(options_.console_fd, console);
  }
  if (writing_file_.load(std::memory_order_relaxed))
    queue_.push(format_log_line(record, LogClock::now(), false));
}

void ServiceLog::run_writer() {
  std::string batch;
  for (;;) {
    auto lines = queue_.take_all();
    if (lines.empty())
      break;
    // Everything taken at once goes out in one write; the file is then up to date whenever the
    // queue has run empty.
    batch.clear();
    for (auto& line : lines)
      batch += line;
    write_fully(file_fd_, batch);
  }
  writer_finished_.set_value();
}

void ServiceLog::shutdown(std::chrono::milliseconds grace) {
  writing_file_.store(false);
  if (!writer_.joinable())
    return;
  // The writer ends once the queue is stopped and drained. A disk that hangs must not hold the
  // process beyond the grace period: the writer is then left behind with its file.
  queue_.stop();
  if (writer_done_.wait_for(grace) == std::future_status::ready) {
    writer_.join();
  } else {
    writer_.detach();
    file_fd_ = -1;
  }
}

} // namespace brindle::daemon
