/*
 * Turns the service's output events into prefixed text lines, passing them on in the order they
 * arrive on the calling thread.
 */
#include "desktop/service/service_relay.hpp"

#include "core/util/text.hpp"

namespace brindle::desktop {

std::string relay_line(std::string_view piece) {
  std::string text = sanitize_utf8(piece);
  // Cut after the last character that is not white space.
  std::size_t keep = 0;
  // next_code_point moves pos past the character it reads, so keep is an end offset: "ok \n" keeps
  // 2 bytes, and a blank piece keeps none.
  for (std::size_t pos = 0; pos < text.size();)
    if (!is_unicode_whitespace(next_code_point(text, pos)))
      keep = pos;
  text.resize(keep);
  return "[brindled] " + text;
}

void relay_service_output(platform::ChildEvents& events,
                          const std::function<void(std::string_view line)>& write_line) {
  while (auto event = events.next()) {
    if (event->kind == platform::ChildEvent::Kind::Stdout ||
        event->kind == platform::ChildEvent::Kind::Stderr)
      write_line(relay_line(event->bytes));
  }
}

} // namespace brindle::desktop
