/*
 * Builds the script statement that passes the service address and token to the page. Both values
 * go through quote_script_string, which decodes them one code point at a time and escapes whatever
 * could end the literal or be invisible in it.
 */
#include "desktop/page/page_global.hpp"

#include "core/util/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace brindle::desktop {
namespace {

bool is_printable(char32_t c) {
  // The plain space belongs to U_SPACE_SEPARATOR, so without this early answer it would be escaped
  // too.
  if (c == U' ')
    return true;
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

} // namespace

std::string quote_script_string(std::string_view value) {
  std::string out = "\"";
  // An invalid sequence reads as U+FFFD, which is written as it is.
  for (std::size_t pos = 0; pos < value.size();) {
    const char32_t c = next_code_point(value, pos);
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
