#include "core/engine/server_reads.hpp"

#include "tests/support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace brindle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ServerReads::Read answering(std::string key, int value, std::atomic<int>* runs = nullptr) {
  return {std::move(key), [value, runs]() -> std::any {
            if (runs)
              ++*runs;
            return value;
          }};
}

// One project whose server hangs: the others are answered, the hung read is never started again
// beside itself, and its answer, once it comes, is the next pass's.
TEST(ServerReads, AHungReadHoldsNeitherThePassNorAnotherRead) {
  ServerReads reads(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> hung_runs{0};
  auto hung = [&]() -> ServerReads::Read {
    return {"project hung", [&hung_runs, released]() -> std::any {
              ++hung_runs;
              released.wait();
              return 99;
            }};
  };
  std::vector<ServerReads::Read> pass;
  for (int i = 0; i < 12; ++i)
    pass.push_back(answering("project " + std::to_string(i), i));
  pass.insert(pass.begin() + 5, hung());

  // The healthy reads answer at once; the limit only ends the wait for the hung one.
  auto answered = reads.run(std::move(pass), Clock::now() + 2s);
  ASSERT_EQ(answered.size(), 13u);
  for (std::size_t i = 0; i < answered.size(); ++i) {
    if (i == 5) {
      EXPECT_FALSE(answered[i]);
      continue;
    }
    ASSERT_TRUE(answered[i]) << i;
    EXPECT_EQ(std::any_cast<int>(*answered[i]), static_cast<int>(i < 5 ? i : i - 1));
  }

  // Still hanging: not asked again, and the pass does not wait for it.
  std::atomic<int> other_runs{0};
  auto again =
      reads.run({hung(), answering("project 0", 100, &other_runs)}, Clock::time_point::max());
  EXPECT_FALSE(again[0]);
  ASSERT_TRUE(again[1]);
  EXPECT_EQ(std::any_cast<int>(*again[1]), 100);
  EXPECT_EQ(hung_runs.load(), 1);

  // Its late answer goes to the next pass that asks, without a new read; then reads start anew.
  release.set_value();
  std::optional<std::any> late;
  ASSERT_TRUE(test::eventually([&] {
    late = std::move(reads.run({hung()}, Clock::now())[0]);
    return late.has_value();
  }));
  EXPECT_EQ(std::any_cast<int>(*late), 99);
  EXPECT_EQ(hung_runs.load(), 1);
  auto fresh = reads.run({hung()});
  ASSERT_TRUE(fresh[0]);
  EXPECT_EQ(hung_runs.load(), 2);
}

} // namespace
} // namespace brindle
