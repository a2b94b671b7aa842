/*
 * Turns the service's output events into prefixed text lines on the calling thread, until the
 * channel yields no more events.
 */
#include "desktop/service_relay.hpp"

#include "core/util/text.hpp"

namespace brindle::desktop {

std::string relay_line(std::string_view piece) {
  std::string text = sanitize_utf8(piece);
  // Cut after the last character that is not white space (the text is valid UTF-8 by now).
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length, and the reads below have no bounds check; both rely
    // on sanitize_utf8 having run first.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload: for three bytes it is 0x0F, so E2 80 83 decodes to
    // U+2003, a space.
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (!is_unicode_whitespace(c)) keep = i;
  }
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
