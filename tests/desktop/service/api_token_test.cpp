#include "desktop/service/api_token.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <thread>

using brindle::test::read_file;
using brindle::test::TempDir;

using namespace brindle::desktop;
using namespace std::chrono_literals;

TEST(ApiToken, TakesOnlyTokensTheServiceWouldKeep) {
  TempDir dir;
  const std::string k32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string content;
    std::string token; // empty: none taken
  };
  const Case cases[] = {
      {"6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab\n", "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"},
      {" \t " + k32 + "\r\n\r\n", k32},
      {"\xc2\xa0" + k32 + "\xe3\x80\x80", k32}, // Unicode white space is trimmed too
      {k32 + "\"\\'~!", k32 + "\"\\'~!"},       // any visible ASCII but ","
      {"a", ""},                                // short enough to guess
      {k32.substr(1) + "\n", ""},               // 31 characters
      {"", ""},
      {"  \r\n  \n", ""},
      {k32 + "\xff", ""}, // not UTF-8
      {k32 + " x", ""},   // could never match a header or protocol item
      {k32 + ",x", ""},
      {k32 + "\xc3\xb6", ""},
      {k32 + std::string("\0x", 2), ""},
  };
  auto no_pause = [](std::chrono::milliseconds) {};
  for (const auto& c : cases) {
    const auto file = dir.write("api-token", c.content);
    EXPECT_EQ(wait_for_api_token(file, 1, 150ms, no_pause), c.token) << c.content;
  }
  EXPECT_EQ(wait_for_api_token(dir / "missing", 1, 150ms, no_pause), "");
  EXPECT_EQ(wait_for_api_token(dir.path(), 1, 150ms, no_pause), ""); // a folder
}

TEST(ApiToken, WaitsWithAPauseAfterEveryMiss) {
  TempDir dir;
  std::vector<std::chrono::milliseconds> pauses;
  auto record = [&](std::chrono::milliseconds p) { pauses.push_back(p); };
  EXPECT_EQ(wait_for_api_token(dir / "api-token", 40, 150ms, record), "");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(40, 150ms));

  pauses.clear();
  dir.write("api-token", "ready-0123456789abcdef0123456789\n");
  EXPECT_EQ(wait_for_api_token(dir / "api-token", 40, 150ms, record),
            "ready-0123456789abcdef0123456789");
  EXPECT_TRUE(pauses.empty()) << "a token already there costs no wait";
}

TEST(ApiToken, PicksUpATokenWrittenWhileWaiting) {
  TempDir dir;
  const auto file = dir.write("api-token", "a\n"); // an earlier run's token, too weak to keep
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    dir.write("api-token", "  \n"); // the service has opened the file but not written yet
    std::this_thread::sleep_for(100ms);
    dir.write("api-token", "late-0123456789abcdef0123456789ab\n");
  });
  EXPECT_EQ(wait_for_api_token(file, 40, 20ms), "late-0123456789abcdef0123456789ab");
  writer.join();
}
