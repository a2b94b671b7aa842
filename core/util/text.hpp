#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text helpers for command output and user input. White space is the Unicode White_Space set,
// never the C locale's isspace.
namespace brindle {

// What next_utf8_char yields for an ill-formed sequence: no Unicode scalar value.
inline constexpr char32_t invalid_utf8_char = 0xFFFFFFFF;
// Decodes one character at `pos` and advances past it. An ill-formed sequence yields
// invalid_utf8_char and advances past its maximal well-formed prefix (at least one byte), so that
// each bad sequence becomes exactly one U+FFFD, as the Unicode standard recommends.
char32_t next_utf8_char(std::string_view bytes, std::size_t& pos);
// Decodes UTF-8 leniently: every invalid sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// The same, keeping the very buffer when it is valid already (large outputs are not copied).
std::string make_valid_utf8(std::string&& bytes);
bool is_valid_utf8(std::string_view bytes);
// The length of the longest prefix that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);
// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t c);
// The character at `pos`, moving `pos` past it; an invalid sequence reads as one U+FFFD, as
// sanitize_utf8 makes of it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
bool is_unicode_whitespace(char32_t c);
std::string_view trim(std::string_view text);
// Without the blanks and tabs at either end (the white space of HTTP header values and of
// comma-separated settings), nothing else.
std::string_view trim_blanks(std::string_view text);
// Whether every byte is a tab or printable ASCII (0x20 to 0x7E), as header values that are
// compared with secrets or names must be.
bool is_printable_ascii_or_tab(std::string_view text);
// One item of a list such as "a=1&b" or "a=1, b": `name` up to its first "=", `value` after it;
// an item without "=" is all name, its value empty and `has_value` false.
struct NamedItem {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};
// The items between the `separator`s of `text`, in order, empty ones left out; with
// `blanks_trimmed`, each item, name and value without the blanks and tabs around it.
std::vector<NamedItem> split_named_items(std::string_view text, char separator,
                                         bool blanks_trimmed);
std::vector<std::string_view> split_whitespace(std::string_view text);
// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Lines cut at "\n"; a "\r" right before the "\n" is dropped; no empty last line for a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);
// Equal but for the case of the ASCII letters A-Z; every other byte as it is.
inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  constexpr auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  };
  return std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}
// Full Unicode lower-casing (ICU), for search and tree order, in normal form C: "é" typed as one
// character and "é" stored as "e" and a combining accent (as macOS names files) are one text.
std::string to_lower(std::string_view text);

// Text from outside (a server's answer, a child's output, a logged value) kept to at most
// `max_bytes` bytes, cut at a character boundary, followed by "… (N bytes left out)" when anything
// was left out.
std::string cut_text(std::string_view text, std::size_t max_bytes);

// A size limit as messages name it: "8 MiB", "64 KiB", "1000 bytes".
std::string byte_size_text(std::size_t bytes);

// `text` as a number when it is decimal digits only, at least one, and the value fits in T (no
// sign, no white space).
template <std::unsigned_integral T> std::optional<T> parse_decimal(std::string_view text) {
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
// Appends `c` as "%XX" with upper-case hex digits.
void append_percent_escape(std::string& out, unsigned char c);
// Percent-decodes `text`; with `plus_as_blank` also "+" as a blank. Malformed escapes stay as
// they are. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_blank = false);

} // namespace brindle
