#pragma once

#include "core/log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindle::test {

// Records every log event while it is installed; removes itself at the end of the scope.
class LogCapture {
public:
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    bool quoted_fields = false; // true when any field was recorded as a text value
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { log::set_sink(sink_); }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Event> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
  }

private:
  struct Sink : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& r) override {
      Event e{r.level, std::string(r.target), std::string(r.message), {}, false};
      for (const auto& f : r.fields) {
        e.fields.emplace_back(std::string(f.name), f.value);
        e.quoted_fields = e.quoted_fields || f.quoted;
      }
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    mutable std::mutex mutex;
    std::vector<Event> events;
  };
  std::shared_ptr<Sink> sink_;
};

} // namespace brindle::test
