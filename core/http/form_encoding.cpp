/*
 * Encodes and decodes text for form bodies, queries and URL path segments; the encoders work byte
 * by byte, so a multi-byte UTF-8 character becomes one escape per byte.
 */
#include "core/http/form_encoding.hpp"

#include "core/util/text.hpp"

namespace brindle {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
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
      append_percent_escape(out, c);
  }
  return out;
}

std::string form_urlencode_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair adds at least "=", so an empty result means no pair was written yet: {"", ""} then
    // {"a", "b"} gives "=&a=b".
    if (!out.empty())
      out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::vector<EncodedFormPair> split_form_pairs(std::string_view text) {
  return split_named_items(text, '&', false);
}

std::string form_urldecode(std::string_view encoded) {
  return sanitize_utf8(percent_decode(encoded, true));
}

std::string encode_path_segment(std::string_view segment) {
  // ".." becomes "%2E%2E" while "v1.2" stays as it is; an empty segment gives an empty result. A
  // blank is escaped here, not turned into "+" as in form text.
  bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved && !(only_dots && c == '.'))
      out += ch;
    else
      append_percent_escape(out, c);
  }
  return out;
}

} // namespace brindle
