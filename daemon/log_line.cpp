/*
 * Lays out one log record as a line of text: time, level, target, message, then the fields as
 * name=value. Message and values are first cut to the size limit and then escaped code point by
 * code point, so escaping can make them longer than the limit. Colour only adds terminal codes
 * around the parts; the text between them is the same either way.
 */
#include "daemon/log_line.hpp"

#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brindle::daemon {

namespace {

// Walks the code points of `text`, invalid UTF-8 read as U+FFFD; `escape` writes its own form of
// a code point and returns true, or returns false to keep the code point as it is.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Reading advances `i` past the sequence, so `start` to `i` is exactly the bytes of this code
    // point and can be copied unchanged when nothing escapes it.
    const char32_t code = next_code_point(text, i);
    if (escape(out, code))
      continue;
    if (code == 0xFFFD)
      append_utf8(out, code); // as read, which an invalid sequence is not
    else
      out.append(text.substr(start, i - start));
  }
}

constexpr std::string_view ansi_reset = "\x1b[0m";
constexpr std::string_view ansi_dim = "\x1b[2m";
constexpr std::string_view ansi_italic = "\x1b[3m";

// Each result is five characters wide, the fallback included, so that what follows the level lines
// up from line to line.
std::string_view level_text(log::Level level) {
  switch (level) {
  case log::Level::Trace:
    return "TRACE";
  case log::Level::Debug:
    return "DEBUG";
  case log::Level::Info:
    return " INFO";
  case log::Level::Warn:
    return " WARN";
  case log::Level::Error:
    return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
  case log::Level::Trace:
    return "\x1b[35m";
  case log::Level::Debug:
    return "\x1b[34m";
  case log::Level::Info:
    return "\x1b[32m";
  case log::Level::Warn:
    return "\x1b[33m";
  case log::Level::Error:
    return "\x1b[31m";
  }
  return "";
}

void styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
  // Each part ends with a reset, so its style does not run on into the next part.
  if (colour) {
    out += style;
    out += text;
    out += ansi_reset;
  } else {
    out += text;
  }
}

// `value`, or its cut form kept in `storage` when it is too long for a line.
std::string_view bounded(std::string_view value, std::string& storage) {
  // The result views either `value` or `storage`, so it is good only until `storage` is next
  // written. A value of exactly 4096 bytes is not cut.
  if (value.size() <= log_value_limit)
    return value;
  storage = cut_text(value, log_value_limit);
  return storage;
}

} // namespace

std::string format_log_time(std::optional<LogClock::time_point> time) {
  if (!time)
    return "<unknown time>";
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(*time);
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
  // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999.
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss hms{micros - day};
  int year = static_cast<int>(ymd.year());
  // Years outside four digits would break the fixed width of the timestamp.
  if (year < 0 || year > 9999)
    return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

void append_log_text(std::string& out, std::string_view text) {
  append_escaped(out, text, [](std::string& o, char32_t c) {
    switch (c) {
    case '\n':
      o += "\\n";
      return true;
    case '\r':
      o += "\\r";
      return true;
    case '\t':
      o += "\\t";
      return true;
    default:
      // The escape character 0x1B comes out as the four plain characters \x1b. A backslash already
      // in the text is kept as it is, unlike in append_log_quoted.
      if (c < 0x20 || c == 0x7F) {
        o += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
        return true;
      }
      if (c >= 0x80 && c <= 0x9F) {
        o += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return true;
      }
      return false;
    }
  });
}

void append_log_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, [](std::string& o, char32_t c) {
    switch (c) {
    case '"':
      o += "\\\"";
      return true;
    case '\\':
      o += "\\\\";
      return true;
    case '\t':
      o += "\\t";
      return true;
    case '\r':
      o += "\\r";
      return true;
    case '\n':
      o += "\\n";
      return true;
    case 0:
      o += "\\0";
      return true;
    default:
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        o += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return true;
      }
      return false;
    }
  });
  out += '"';
}

std::string format_log_line(const log::Record& record, std::optional<LogClock::time_point> time,
                            bool colour) {
  std::string line;
  // The reservation only saves reallocations; fields, colour codes and escapes may still grow the
  // line beyond it.
  line.reserve(96 + std::min(record.message.size(), log_value_limit));
  styled(line, colour, ansi_dim, format_log_time(time));
  line += ' ';
  styled(line, colour, level_colour(record.level), level_text(record.level));
  line += ' ';
  // Target and colon share one style, written out here piece by piece instead of joining them into
  // a temporary string for styled().
  if (colour) {
    line += ansi_dim;
    line += record.target;
    line += ':';
    line += ansi_reset;
  } else {
    line += record.target;
    line += ':';
  }
  line += ' ';
  // One buffer serves the message and every value in turn; this works because each view is
  // appended before the next call to bounded() overwrites it.
  std::string cut;
  append_log_text(line, bounded(record.message, cut));
  for (const auto& field : record.fields) {
    line += ' ';
    styled(line, colour, ansi_italic, field.name);
    styled(line, colour, ansi_dim, "=");
    auto value = bounded(field.value, cut);
    // Quoting happens after the cut, so the closing quote is present even on a shortened value.
    if (field.quoted)
      append_log_quoted(line, value);
    else
      append_log_text(line, value);
  }
  line += '\n';
  return line;
}

} // namespace brindle::daemon
