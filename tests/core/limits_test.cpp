/*
 * Checks how one comma-separated text of name=value pairs becomes a set of limits. Each call to
 * limits_from_env gets the whole text as its argument and returns either a full set or an error,
 * so the cases share no state and can run in any order. The last test covers seconds_text, which
 * spells a duration in seconds.
 */
#include "core/limits.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

using namespace std::chrono_literals;

TEST(Limits, DefaultsWhenUnsetOrEmpty) {
  // The cast keeps the list to one element type; a bare nullptr would stop the deduction. In " , "
  // both items are blank, and blank items are skipped, not refused as unknown names.
  for (const char* value : {static_cast<const char*>(nullptr), "", " , "}) {
    auto limits = limits_from_env(value);
    ASSERT_TRUE(limits.ok());
    EXPECT_EQ(limits->server_stall, 30s);
    EXPECT_EQ(limits->max_connections, 2048u);
  }
}

TEST(Limits, OverridesNamedFieldsAndKeepsTheRest) {
  // Spaces around a name and around "=" do not count. 86400000 ms is 24 * 3600 * 1000, the largest
  // value allowed, so the bound itself passes.
  auto limits = limits_from_env(
      "server_stall_ms=500, max_connections = 20,log_rotate_bytes=4096,lock_command_ms=86400000");
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->lock_command, 24h);
  EXPECT_EQ(limits->server_stall, 500ms);
  EXPECT_EQ(limits->max_connections, 20u);
  EXPECT_EQ(limits->log_rotate_bytes, 4096u);
  EXPECT_EQ(limits->server_connect, 10s);
}

TEST(Limits, RefusesUnknownNamesAndValuesThatAreNotPositiveNumbersInRange) {
  struct Case {
    const char* value;
    const char* error;
  };
  // Two messages, two stages: text that gives no number above 0 is refused first, and only a
  // number that was read is held against its maximum. 99999999999999999999999 does not fit in 64
  // bits and fails the first stage; 18446744073709551615 is 2^64 - 1, fits, and fails the second.
  for (auto [value, error] : {
           Case{"server_stall=5", "BRINDLE_LIMITS: unknown limit 'server_stall'"},
           Case{"server_stall_ms",
                "BRINDLE_LIMITS: 'server_stall_ms' needs a positive whole number"},
           Case{"server_stall_ms=0",
                "BRINDLE_LIMITS: 'server_stall_ms' needs a positive whole number"},
           Case{"server_stall_ms=-1",
                "BRINDLE_LIMITS: 'server_stall_ms' needs a positive whole number"},
           Case{"server_stall_ms=2s",
                "BRINDLE_LIMITS: 'server_stall_ms' needs a positive whole number"},
           Case{"max_connections=99999999999999999999999",
                "BRINDLE_LIMITS: 'max_connections' needs a positive whole number"},
           // Numbers that parse but would overflow the deadlines made from them.
           Case{"request_header_ms=9223372036854775807",
                "BRINDLE_LIMITS: 'request_header_ms' must be at most 86400000"},
           Case{"lock_command_ms=86400001",
                "BRINDLE_LIMITS: 'lock_command_ms' must be at most 86400000"},
           Case{"max_connections=1000001",
                "BRINDLE_LIMITS: 'max_connections' must be at most 1000000"},
           Case{"log_rotate_bytes=18446744073709551615",
                "BRINDLE_LIMITS: 'log_rotate_bytes' must be at most 4294967296"},
       }) {
    auto limits = limits_from_env(value);
    ASSERT_FALSE(limits.ok()) << value;
    EXPECT_EQ(limits.error().detail(), error) << value;
  }
}

TEST(Limits, AreNamedInSeconds) {
  EXPECT_EQ(seconds_text(30s), "30 s");
  // 1500 / 1000 gives 1.5 with no padding zeros, and 250 ms keeps both of its decimals.
  EXPECT_EQ(seconds_text(1500ms), "1.5 s");
  EXPECT_EQ(seconds_text(250ms), "0.25 s");
}

} // namespace
} // namespace brindle
