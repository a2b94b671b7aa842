/*
 * Checks that times are written as RFC 3339 text in UTC and read back from it with any offset.
 * Most tests go through text on both sides, which keeps the expected values readable.
 */
#include "core/util/time.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

using namespace std::chrono;

Timestamp at(sys_days day, nanoseconds since_midnight) {
  return Timestamp{day + since_midnight};
}

// Fraction digits come in groups of three: none, 3, 6 or 9. So 1500 microseconds need six digits,
// .001500, and 123456700 nanoseconds keep their two closing zeros.
TEST(Rfc3339, WritesTheFewestFractionDigitsThatHoldTheValue) {
  const sys_days day = 2025y / 1 / 2;
  const auto base = hours(3) + minutes(4) + seconds(5);
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2025-01-02T03:04:05Z"},
      {milliseconds(500), "2025-01-02T03:04:05.500Z"},
      {milliseconds(1), "2025-01-02T03:04:05.001Z"},
      {microseconds(1500), "2025-01-02T03:04:05.001500Z"},
      {nanoseconds(123456700), "2025-01-02T03:04:05.123456700Z"},
      {nanoseconds(1), "2025-01-02T03:04:05.000000001Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_rfc3339(at(day, base + c.fraction)), c.text);
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, ReadsAnyOffsetAsUtc) {
  // The offset is subtracted: 00:30 at -02:30 is 03:00 UTC, and 00:30 at +01:00 falls into the
  // previous year. Digits after the ninth are accepted but do not show in the result.
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2026-01-05T15:03:07+01:00", "2026-01-05T14:03:07Z"},
      {"2026-01-05T14:03:07Z", "2026-01-05T14:03:07Z"},
      {"2026-01-05t14:03:07z", "2026-01-05T14:03:07Z"},
      {"2026-01-01T00:30:00-02:30", "2026-01-01T03:00:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00.5Z", "2024-02-29T12:00:00.500Z"},
      {"2024-02-29T12:00:00.1234567891234Z", "2024-02-29T12:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
  // The year 9999 is well formed, but a signed 64-bit count of nanoseconds from 1970 ends in 2262.
  for (const char* text :
       {"", "2026-01-05", "2026-01-05T14:03:07", "2026-01-05 14:03:07Z", "2026-13-05T14:03:07Z",
        "2023-02-29T14:03:07Z", "2026-01-05T24:00:00Z", "2026-01-05T14:03:07.Z",
        "2026-01-05T14:03:07+0100", "2026-01-05T14:03:07Zjunk", "26-01-05T14:03:07Z",
        "9999-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(Rfc3339, RoundTripsTheClockToTheNanosecond) {
  Timestamp now = now_utc();
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}

} // namespace
} // namespace brindle
