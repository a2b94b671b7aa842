/*
 * Converts between nanosecond UTC timestamps and RFC 3339 text. Parsing walks one position through
 * the text, with each helper checking its piece before moving on, then validates the calendar date
 * and turns everything into seconds since the epoch before scaling to nanoseconds. Writing splits
 * a timestamp into a date and a time of day and fills a caller's buffer; format_rfc3339 wraps that
 * in a string.
 */
#include "core/util/time.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace brindle {

namespace {

using namespace std::chrono;

// Reads exactly `width` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, int width, int& out) {
  // On failure `pos` and `out` are left as they were.
  if (pos + width > text.size())
    return false;
  int value = 0;
  for (int i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c)
    return false;
  ++pos;
  return true;
}

} // namespace

Timestamp now_utc() {
  auto t = time_point_cast<nanoseconds>(system_clock::now());
  // Nothing downstream can represent a time before the epoch; a clock set that far back is a
  // broken machine, not an error a request could report.
  if (t.time_since_epoch().count() < 0)
    std::abort();
  return t;
}

std::size_t write_rfc3339(Timestamp t, char* out) {
  // floor rounds towards the earlier day, so the time of day below is never negative.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char* at = out;
  // Exactly `width` digits of `value`, zeros first.
  auto digits = [&at](std::uint64_t value, int width) {
    // Fills from the right, since the remainder gives the last digit first: 7 with width 2 becomes
    // "07".
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += width;
  };
  // A timestamp's years are 1970 to 2262: always four digits.
  digits(static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  *at++ = '-';
  digits(static_cast<unsigned>(ymd.month()), 2);
  *at++ = '-';
  digits(static_cast<unsigned>(ymd.day()), 2);
  *at++ = 'T';
  digits(static_cast<std::uint64_t>(hms.hours().count()), 2);
  *at++ = ':';
  digits(static_cast<std::uint64_t>(hms.minutes().count()), 2);
  *at++ = ':';
  digits(static_cast<std::uint64_t>(hms.seconds().count()), 2);
  auto nanos = static_cast<std::uint64_t>(hms.subseconds().count());
  if (nanos != 0) {
    *at++ = '.';
    // Picks the shortest of the three widths that loses nothing: 120,000,000 ns gives ".120" and
    // 1,500,000 ns gives ".001500".
    if (nanos % 1'000'000 == 0)
      digits(nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0)
      digits(nanos / 1'000, 6);
    else
      digits(nanos, 9);
  }
  *at++ = 'Z';
  return static_cast<std::size_t>(at - out);
}

std::string format_rfc3339(Timestamp t) {
  char text[rfc3339_max_size];
  // The buffer has no terminating null, so the returned length sets the string's size.
  return std::string(text, write_rfc3339(t, text));
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day))
    return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't'))
    return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59)
    return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // The first fraction digit is worth 100,000,000 ns, so ".5" adds 500,000,000 without any
    // padding.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the nanosecond are accepted and dropped.
      if (digits < 9) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      // Dropped digits are counted too; the count only has to show that at least one digit
      // followed the point.
      ++digits;
      ++pos;
    }
    if (digits == 0)
      return std::nullopt;
  }

  std::int64_t offset_secs = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int off_h, off_m;
    if (!read_digits(text, pos, 2, off_h) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, off_m) || off_h > 23 || off_m > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00 at
    // "+02:00" has 7200 seconds taken off and becomes 10:00 UTC.
    offset_secs = sign * (off_h * 3600 + off_m * 60);
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a blank, makes the text invalid.
  if (pos != text.size())
    return std::nullopt;

  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Only the digit count of month and day has been checked so far; this rejects month 13 or 30
  // February.
  if (!ymd.ok())
    return std::nullopt;
  std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                      hour * 3600 + minute * 60 + second - offset_secs;
  // The nanosecond clock spans roughly the years 1677 to 2262; outside it there is no Timestamp.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // This must come before the multiplication, which could otherwise overflow. The one second held
  // back in `limit` leaves room for up to 999,999,999 ns of fraction.
  if (secs > limit || secs < -limit)
    return std::nullopt;
  return Timestamp{nanoseconds{secs * 1'000'000'000 + nanos}};
}

} // namespace brindle
