#include "daemon/log_line.hpp"

#include <fmt/format.h>

namespace brindle::daemon {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the code point at `s[i]`. Returns its length in bytes and the code point, or length of
// the maximal invalid subpart and no code point (each such subpart becomes one U+FFFD).
struct Decoded {
  std::size_t length;
  char32_t code;
  bool valid;
};

Decoded decode(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80)
    return {1, c, true};
  std::size_t need;
  char32_t code;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    code = c & 0x0F;
    if (c == 0xE0)
      lo = 0xA0;
    if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    code = c & 0x07;
    if (c == 0xF0)
      lo = 0x90;
    if (c == 0xF4)
      hi = 0x8F;
  } else {
    return {1, 0, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size())
      return {k, 0, false};
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
      return {k, 0, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {k, code, true};
}

template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = decode(text, i);
    if (!d.valid)
      out += kReplacement;
    else if (!escape(out, d.code))
      out.append(text.substr(i, d.length));
    i += d.length;
  }
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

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
  if (colour) {
    out += style;
    out += text;
    out += kReset;
  } else {
    out += text;
  }
}

} // namespace

std::string format_log_time(std::optional<LogClock::time_point> time) {
  if (!time)
    return "<unknown time>";
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(*time);
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss hms{micros - day};
  int year = static_cast<int>(ymd.year());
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
    case 0x1B:
      o += "\\x1b";
      return true;
    case 0x07:
      o += "\\x07";
      return true;
    case 0x08:
      o += "\\x08";
      return true;
    case 0x0C:
      o += "\\x0c";
      return true;
    case 0x7F:
      o += "\\x7f";
      return true;
    default:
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
  line.reserve(96 + record.message.size());
  styled(line, colour, kDim, format_log_time(time));
  line += ' ';
  styled(line, colour, level_colour(record.level), level_text(record.level));
  line += ' ';
  if (colour) {
    line += kDim;
    line += record.target;
    line += ':';
    line += kReset;
  } else {
    line += record.target;
    line += ':';
  }
  line += ' ';
  append_log_text(line, record.message);
  for (const auto& field : record.fields) {
    line += ' ';
    styled(line, colour, kItalic, field.name);
    styled(line, colour, kDim, "=");
    if (field.quoted)
      append_log_quoted(line, field.value);
    else
      append_log_text(line, field.value);
  }
  line += '\n';
  return line;
}

} // namespace brindle::daemon
