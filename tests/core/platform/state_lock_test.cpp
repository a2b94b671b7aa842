#include "core/platform/state_lock.hpp"

#include "core/platform/read_file.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace brindle::platform {
namespace {

std::string content(const std::filesystem::path& file) {
  return *read_file(file, 4096);
}

// The lock belongs to the open file: a second taker, in this process as in any other, is told who
// holds it and where it serves, and leaves the holder's text alone; once the holder lets go, the
// next one takes it and the file speaks of it alone.
TEST(StateLock, OneHolderAtATimeAndTheOthersAreToldWhichAndWhere) {
  brindle::test::TempDir dir;
  const auto file = dir / "brindled.lock";
  const std::string me = "pid " + std::to_string(::getpid()) + "\n";
  auto first = StateLock::take(file);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(std::holds_alternative<StateLock>(*first));
  std::optional<StateLock> held(std::get<StateLock>(std::move(*first)));
  EXPECT_EQ(content(file), me);

  auto refused = StateLock::take(file);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<StateLockHolder>(*refused));
  EXPECT_EQ(std::get<StateLockHolder>(*refused).pid, ::getpid());
  EXPECT_EQ(std::get<StateLockHolder>(*refused).address, std::nullopt);

  ASSERT_TRUE(held->record_address("127.0.0.1:48710"));
  auto told = StateLock::take(file);
  ASSERT_TRUE(told && std::holds_alternative<StateLockHolder>(*told));
  EXPECT_EQ(std::get<StateLockHolder>(*told).address, "127.0.0.1:48710");
  EXPECT_EQ(content(file), me + "address 127.0.0.1:48710\n");

  held.reset();
  auto next = StateLock::take(file);
  ASSERT_TRUE(next && std::holds_alternative<StateLock>(*next));
  EXPECT_EQ(content(file), me);
}

// What is no lock file of ours is an error, never a lock taken through it.
TEST(StateLock, ALinkOrAFolderIsRefused) {
  brindle::test::TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
  std::filesystem::create_directory(dir / "folder.lock");
  for (const char* name : {"link.lock", "folder.lock"}) {
    auto taken = StateLock::take(dir / name);
    ASSERT_FALSE(taken) << name;
    EXPECT_EQ(taken.error().kind(), CoreError::Kind::Io) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(StateLock, ReadsOnlyWhatAHolderWrote) {
  struct Case {
    std::string text;
    std::optional<long> pid;
    std::optional<std::string> address;
  } cases[] = {
      {"", std::nullopt, std::nullopt},
      {"pid 12\naddress 127.0.0.1:5\n", 12, "127.0.0.1:5"},
      {"pid 12", 12, std::nullopt},                        // cut short
      {"pid 12x\naddress \n", std::nullopt, std::nullopt}, // neither readable
      {"pid -3\naddress \xff\n", std::nullopt, std::nullopt},
      {"something else\npid 7\n", 7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto holder = detail::parse_state_lock_content(c.text);
    EXPECT_EQ(holder.pid, c.pid) << c.text;
    EXPECT_EQ(holder.address, c.address) << c.text;
  }
}

} // namespace
} // namespace brindle::platform
