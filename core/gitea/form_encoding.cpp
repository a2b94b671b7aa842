/*
 * Turns text into URL-ready ASCII and back byte by byte, so a UTF-8 character outside ASCII
 * becomes one escape per byte. Form encoding writes a space as "+", path segments as "%20"; the
 * decoder reverses the form kind, reading each "+" as a space.
 */
#include "core/gitea/form_encoding.hpp"

#include "core/util/text.hpp"

namespace brindle {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xF];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

} // namespace

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      append_percent(out, c);
  }
  return out;
}

std::string form_urlencode_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty pair adds "=", so `out` is empty before the first pair only.
    if (!out.empty())
      out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string form_urldecode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
               hex_value(encoded[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    } else {
      // A "%" without two hex digits after it stays as written: "5%" decodes to "5%".
      bytes += c;
    }
  }
  // UTF-8 is dealt with once all bytes are joined, since one character may span several escapes.
  return sanitize_utf8(bytes);
}

std::string encode_path_segment(std::string_view segment) {
  // A bare ".." in a URL path means the parent folder, so a segment of dots alone becomes
  // "%2E%2E", while "a.b" keeps its dot.
  bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved && !(only_dots && c == '.'))
      out += ch;
    else
      append_percent(out, c);
  }
  return out;
}

} // namespace brindle
