/*
 * Decodes, repairs, trims, splits and escapes text that is held as plain bytes. Validation,
 * repair, trimming and whitespace splitting all step through their input with next_utf8_char,
 * which moves the caller's position forward by at least one byte, so those loops end on malformed
 * input too. Separators such as a newline are searched bytewise, which is sound because no byte of
 * a multi-byte UTF-8 character is below 0x80. Functions that return string_view, alone or inside a
 * vector or NamedItem, give slices of the caller's buffer, which must outlive them.
 */
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace brindle {

// `pos` must be less than s.size(), since the first byte is read without a check. For the bytes E2
// 82 41 one call returns invalid_utf8_char with `pos` on 41, and the next call returns "A".
char32_t next_utf8_char(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  // These bounds apply to the second byte only; the loop resets them to the full continuation
  // range after that byte.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 upwards
  // would pass U+10FFFF, so all of these fall through to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate.
    if (b0 == 0xE0)
      lo = 0xA0;
    else if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0)
      lo = 0x90;
    else if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    ++pos;
    return invalid_utf8_char;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
      // The offending byte stays unread, because it may itself start a valid character.
      pos = i;
      return invalid_utf8_char;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(i) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return cp;
}

// The caller must pass a scalar value, as surrogates and values past U+10FFFF are not checked for.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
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

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const char32_t c = next_utf8_char(text, pos);
  return c == invalid_utf8_char ? 0xFFFD : c;
}

namespace {

// The byte length of the whitespace character ending at `end`, or 0.
std::size_t whitespace_before(std::string_view s, std::size_t end) {
  // Whitespace characters are at most three bytes long; try each start.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t pos = end - len;
    unsigned char lead = static_cast<unsigned char>(s[pos]);
    // A continuation byte cannot start a character, so look one byte further back. For U+3000 (E3
    // 80 80) lengths 1 and 2 are skipped and length 3 decodes.
    if ((lead & 0xC0) == 0x80)
      continue;
    std::size_t next = pos;
    char32_t c = next_utf8_char(s, next);
    // The character must end exactly at `end`; otherwise stray bytes follow it and nothing may be
    // trimmed.
    return next == end && c != invalid_utf8_char && is_unicode_whitespace(c) ? len : 0;
  }
  return 0;
}

} // namespace

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes))
    return std::string(bytes);
  std::string out;
  // The result can outgrow the input, since one bad byte becomes the three bytes of U+FFFD; the
  // extra room covers a few of these.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    char32_t c = next_utf8_char(bytes, pos);
    if (c == invalid_utf8_char)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(start, pos - start));
  }
  return out;
}

std::string make_valid_utf8(std::string&& bytes) {
  if (is_valid_utf8(bytes))
    return std::move(bytes);
  return sanitize_utf8(std::string_view(bytes));
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return std::string(text);
  // text[keep] is the first byte left out, and it exists because the text is longer than
  // max_bytes. For "aé" with a limit of 2 that byte is A9, so `keep` drops to 1 and two bytes are
  // reported. The limit covers the kept text, not the note added after it.
  std::size_t keep = max_bytes;
  // Step back over continuation bytes so that no character is split.
  for (int back = 0;
       back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back)
    --keep;
  const auto left_out = text.size() - keep;
  return fmt::format("{}\u2026 ({} {} left out)", text.substr(0, keep), left_out,
                     left_out == 1 ? "byte" : "bytes");
}

std::string byte_size_text(std::size_t bytes) {
  constexpr std::size_t kib = 1024, mib = 1024 * 1024;
  // The lower bound keeps 0, which divides evenly by anything, out of this branch. Only exact
  // multiples change unit: 1536 stays "1536 bytes".
  if (bytes >= mib && bytes % mib == 0)
    return fmt::format("{} MiB", bytes / mib);
  if (bytes >= kib && bytes % kib == 0)
    return fmt::format("{} KiB", bytes / kib);
  return fmt::format("{} bytes", bytes);
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    // `pos` is already past the bad bytes here, so the prefix ends at `start`.
    if (next_utf8_char(bytes, pos) == invalid_utf8_char)
      return start;
  }
  return pos;
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    char32_t c = next_utf8_char(text, next);
    // Invalid bytes count as content, so trimming stops at them and keeps them.
    if (c == invalid_utf8_char || !is_unicode_whitespace(c))
      break;
    begin = next;
  }
  std::size_t end = text.size();
  // For text that is all whitespace, `begin` has reached the end already and the result is empty.
  while (end > begin) {
    std::size_t len = whitespace_before(text, end);
    if (len == 0)
      break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool is_printable_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::vector<NamedItem> split_named_items(std::string_view text, char separator,
                                         bool blanks_trimmed) {
  auto tidy = [&](std::string_view part) { return blanks_trimmed ? trim_blanks(part) : part; };
  std::vector<NamedItem> items;
  while (!text.empty()) {
    auto cut = text.find(separator);
    auto item = tidy(text.substr(0, cut));
    // Without a further separator the rest becomes empty, which ends the loop.
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    // Emptiness is tested after tidying, so an item of blanks alone is dropped when blanks are
    // trimmed; "=x" is kept, with an empty name.
    if (item.empty())
      continue;
    auto equals = item.find('=');
    if (equals == std::string_view::npos)
      items.push_back({item, {}, false});
    else
      items.push_back({tidy(item.substr(0, equals)), tidy(item.substr(equals + 1)), true});
  }
  return items;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open.
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_utf8_char(text, pos);
    bool space = c != invalid_utf8_char && is_unicode_whitespace(c);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos)
    words.push_back(text.substr(word_start));
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // Comparing addresses rather than contents finds the first part even when later parts equal
    // it.
    if (&part != &parts.front())
      out += separator;
    out += part;
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A "\r" at the end of an unterminated last line is kept.
    if (nl != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos)
      break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale makes the result independent of the user's language; Turkish rules, for
  // example, would lower "I" to a dotless letter.
  u.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU reports a failure, the lower-cased text is returned without being composed.
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_SUCCESS(status))
      u = std::move(composed);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

void append_percent_escape(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie within the text, so a "%" or "%4" at the very end is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this passes the whole escape, and decoded bytes are
        // not looked at again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += plus_as_blank && c == '+' ? ' ' : c;
  }
  return out;
}

} // namespace brindle
