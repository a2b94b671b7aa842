/*
 * Builds the script statement that gives the page its service address and token, with its own
 * UTF-8 decoding and encoding. Each value is read code point by code point, and each code point is
 * then escaped by name, escaped as hex or copied back as UTF-8. The decoder moves the shared index
 * forward by at least one byte per call, so the quoting loop ends on any input.
 */
#include "desktop/page_global.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace brindle::desktop {
namespace {

// Decodes one UTF-8 sequence at `i`; an invalid one yields U+FFFD and skips one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of a continuation byte, or -1 when the byte is of another kind or
  // lies past the end.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. It exposes overlong forms: C0 AF decodes to 0x2F,
  // which is below 0x80 and so is rejected.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  for (int k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) {
      // Zero marks failure, the same value a byte that cannot start a sequence leaves behind.
      len = 0;
      break;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (len == 0 || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // Skipping a single byte keeps what follows a broken lead: E2 41 yields U+FFFD and then "A".
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_SURROGATE:
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_SPACE_SEPARATOR:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
    return false;
  default:
    return true;
  }
}

// Expects a value up to 0x10FFFF, which next_code_point ensures. U+00E9 takes the two-byte branch
// and becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

} // namespace

std::string quote_script_string(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = next_code_point(value, i);
    switch (c) {
    case U'"':
      out += "\\\"";
      continue;
    case U'\\':
      out += "\\\\";
      continue;
    case U'\t':
      out += "\\t";
      continue;
    case U'\r':
      out += "\\r";
      continue;
    case U'\n':
      out += "\\n";
      continue;
    default:
      break;
    }
    // Combining marks are not among the categories is_printable refuses, so they need the separate
    // property test.
    if (!is_printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      append_utf8(out, c);
  }
  out += '"';
  return out;
}

std::string page_global_script(std::string_view addr, std::string_view token) {
  return "window.__BRINDLE__ = { addr: " + quote_script_string(addr) +
         ", token: " + quote_script_string(token) + " };";
}

} // namespace brindle::desktop
