#include "core/platform/piped_child.hpp"

namespace brindle::platform {

std::vector<std::string> LineCutter::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto end = pending_.find('\n', start);
    if (end == std::string::npos)
      end = pending_.find('\r', start);
    if (end == std::string::npos)
      break;
    pieces.emplace_back(pending_.substr(start, end + 1 - start));
    start = end + 1;
  }
  pending_.erase(0, start);
  return pieces;
}

std::optional<std::string> LineCutter::finish() {
  if (pending_.empty())
    return std::nullopt;
  return std::exchange(pending_, {});
}

std::optional<ChildEvent> ChildEvents::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || producers_ == 0; });
  if (queue_.empty())
    return std::nullopt;
  ChildEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void ChildEvents::push(ChildEvent event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void ChildEvents::producer_done() {
  {
    std::lock_guard lock(mutex_);
    --producers_;
  }
  ready_.notify_all();
}

namespace detail {

void pump_stream(const std::function<long(char*, std::size_t)>& read_some, ChildEvent::Kind kind,
                 const std::shared_ptr<ChildEvents>& events) {
  LineCutter cutter;
  char buffer[16384];
  for (;;) {
    const long n = read_some(buffer, sizeof buffer);
    if (n <= 0)
      break;
    for (auto& piece : cutter.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
      events->push({kind, std::move(piece), {}, {}});
  }
  if (auto rest = cutter.finish())
    events->push({kind, std::move(*rest), {}, {}});
  events->producer_done();
}

} // namespace detail

} // namespace brindle::platform
