#pragma once

#include <cstddef>
#include <string_view>

namespace brindle::desktop {

// Calls f(code point, offset after it) for each character of text that is valid UTF-8 (as
// sanitize_utf8 leaves it).
template <class F> void for_each_code_point(std::string_view valid_utf8, F&& f) {
  for (std::size_t i = 0; i < valid_utf8.size();) {
    const auto b = static_cast<unsigned char>(valid_utf8[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<unsigned char>(valid_utf8[i + k]) & 0x3F);
    i += len;
    f(c, i);
  }
}

} // namespace brindle::desktop
