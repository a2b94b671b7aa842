#include "daemon/log_sink.hpp"

#include "core/platform/fd_io_posix.hpp"
#include "core/util/text.hpp"
#include "daemon/console_writer.hpp"
#include "daemon/log_line.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// The log file opened for appending; it tells of paths, server answers and the user's work, so it
// is the user's alone, also when an earlier version left it readable by others.
int open_log_file(const std::filesystem::path& file) {
  // Readable too, to see whether the last line was ended.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES)
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    (void)::fchmod(fd, 0600); // a file of another owner that we may still write: leave it be
  return fd;
}

} // namespace

ServiceLog::ServiceLog(const std::filesystem::path& file, Options options)
    : options_(std::move(options)), path_(file), queue_(options_.queue_capacity),
      writer_done_(writer_finished_.get_future()) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  file_fd_ = open_log_file(file);
  if (file_fd_ < 0)
    throw std::system_error(errno, std::system_category(), file.string());
  end_cut_line();
  try {
    console_ = std::make_unique<ConsoleWriter>(
        options_.console_fd, options_.console_capacity, [colour = options_.colour](auto dropped) {
          const log::Field fields[] = {log::display("dropped", std::to_string(dropped))};
          return format_log_line({log::Level::Warn, "brindled",
                                  "console lines dropped while nobody read them; brindled.log "
                                  "has them all",
                                  fields},
                                 LogClock::now(), colour);
        });
    writer_ = std::thread([this] { run_writer(); });
  } catch (...) {
    console_.reset();
    ::close(file_fd_);
    throw;
  }
}

ServiceLog::~ServiceLog() {
  console_.reset();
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
  console_->write(format_log_line(record, LogClock::now(), options_.colour));
  if (writing_file_.load(std::memory_order_relaxed))
    queue_.push(format_log_line(record, LogClock::now(), false));
}

void ServiceLog::run_writer() {
  std::string batch;
  for (;;) {
    auto lines = queue_.take_all();
    if (lines.empty())
      break;
    // Everything taken at once goes out in one write, unless the file is to be moved aside in
    // between; the file is then up to date whenever the queue has run empty.
    batch.clear();
    for (auto& line : lines) {
      if (file_size_ + batch.size() + line.size() > options_.rotate_bytes && !batch.empty()) {
        append(batch);
        batch.clear();
      }
      batch += line;
    }
    append(batch);
  }
  writer_finished_.set_value();
}

void ServiceLog::append(std::string_view data) {
  if (write_failed_)
    end_cut_line();
  if (file_size_ > 0 && file_size_ + data.size() > options_.rotate_bytes)
    rotate();
  // A failed write has nowhere to be told of: the log is where it would go. What it left of its
  // last line is ended before the next write.
  write_failed_ = !platform::write_all(file_fd_, data);
  file_size_ += data.size();
}

void ServiceLog::end_cut_line() {
  struct stat st {};
  if (::fstat(file_fd_, &st) != 0)
    return;
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  char last = '\n';
  if (st.st_size > 0 && ::pread(file_fd_, &last, 1, st.st_size - 1) == 1 && last != '\n' &&
      platform::write_all(file_fd_, "\n"))
    ++file_size_;
}

void ServiceLog::rotate() {
  // A rename or open that fails leaves the old file growing rather than losing lines.
  auto old = path_;
  old += ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0)
    return;
  int fd = open_log_file(path_);
  if (fd < 0)
    return; // lines go on into brindled.log.1 through the descriptor still open
  ::close(file_fd_);
  file_fd_ = fd;
  file_size_ = 0;
}

void ServiceLog::shutdown(std::chrono::milliseconds grace) {
  writing_file_.store(false);
  // Both writers end once their queues are stopped and drained. A disk or a console that hangs
  // must not hold the process beyond the grace period: its writer is then left behind.
  const auto until = std::chrono::steady_clock::now() + grace;
  queue_.stop();
  console_->stop(grace);
  if (!writer_.joinable())
    return;
  if (writer_done_.wait_until(until) == std::future_status::ready) {
    writer_.join();
  } else {
    writer_.detach();
    file_fd_ = -1;
  }
}

} // namespace brindle::daemon
