/*
 * Keeps one process-wide sink in an atomic shared pointer and hands it each event whose level and
 * target it accepts.
 */
#include "core/log.hpp"

#include <atomic>

namespace brindle::log {

namespace {
std::atomic<std::shared_ptr<Sink>>& installed() {
  static std::atomic<std::shared_ptr<Sink>> sink;
  return sink;
}
} // namespace

void set_sink(std::shared_ptr<Sink> sink) { installed().store(std::move(sink)); }

bool enabled(Level level, std::string_view target) {
  auto sink = installed().load();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // This copy keeps the sink alive until the write ends, even if set_sink replaces it meanwhile.
  auto sink = installed().load();
  if (!sink || !sink->enabled(level, target))
    return;
  sink->write(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

} // namespace brindle::log
