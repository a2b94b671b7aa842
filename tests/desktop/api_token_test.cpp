/*
 * Turns the content of a token file into a token, and waits for that file to appear.
 * read_api_token gives a token or nullopt, while wait_for_api_token tries a path a limited number
 * of times and gives an empty string when it runs out. The pause can be passed in as a function,
 * so one test counts pauses without sleeping and the last one sleeps for real beside a writer
 * thread.
 */
#include "desktop/api_token.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace brindle::desktop;
using namespace std::chrono_literals;

TEST(ApiToken, ReadsOnlyTokensTheServiceCouldAccept) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab\n", "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"},
      {" \t tok\r\n\r\n", "tok"},
      {"\xc2\xa0tok\xe3\x80\x80", "tok"}, // Unicode white space is trimmed too
      {"", std::nullopt},
      {"  \r\n  \n", std::nullopt},
      {"tok\xff", std::nullopt}, // not UTF-8
      {"to ken", std::nullopt},  // could never match a header or protocol item
      {"tok,en", std::nullopt},
      {"t\xc3\xb6k", std::nullopt},
      {std::string("tok\0en", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = dir.write("api-token", c.content);
    EXPECT_EQ(read_api_token(file), c.token) << c.content;
  }
  EXPECT_EQ(read_api_token(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_api_token(dir.path()), std::nullopt); // a folder
}

TEST(ApiToken, WaitsWithAPauseAfterEveryMiss) {
  TempDir dir;
  std::vector<std::chrono::milliseconds> pauses;
  auto record = [&](std::chrono::milliseconds p) { pauses.push_back(p); };
  // The last miss is followed by a pause too: 40 tries give 40 pauses, 40 x 150 ms = 6 s in real
  // use.
  EXPECT_EQ(wait_for_api_token(dir / "api-token", 40, 150ms, record), "");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(40, 150ms));

  pauses.clear();
  dir.write("api-token", "ready\n");
  EXPECT_EQ(wait_for_api_token(dir / "api-token", 40, 150ms, record), "ready");
  EXPECT_TRUE(pauses.empty()) << "a token already there costs no wait";
}

TEST(ApiToken, PicksUpATokenWrittenWhileWaiting) {
  TempDir dir;
  const auto file = dir / "api-token";
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    dir.write("api-token", "  \n"); // the service has opened the file but not written yet
    std::this_thread::sleep_for(100ms);
    dir.write("api-token", "late-token\n");
  });
  // 40 pauses of 20 ms allow about 800 ms, well past the roughly 200 ms the writer needs. The
  // blank content halfway must count as a miss, not as an empty token.
  EXPECT_EQ(wait_for_api_token(file, 40, 20ms), "late-token");
  writer.join();
}
