#include "core/platform/read_file.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using brindle::platform::read_file;
using brindle::test::TempDir;

// The files the service reads at start may be anything a user or a mistake put in their place:
// only a regular file of bounded size is read, and nothing else holds the start or fills memory.
TEST(ReadFile, ReadsARegularFileWithinItsCapAndRefusesAnythingElse) {
  TempDir dir;
  brindle::test::write_file(dir / "fits", "12345");
  brindle::test::write_file(dir / "too-big", "123456");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0); // nobody ever writes to it

  auto fits = read_file(dir / "fits", 5);
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(*fits, "12345");

  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  for (const auto& [path, error] : {
           Case{dir / "too-big",
                (dir / "too-big").string() + " is larger than 5 bytes, the most it may hold"},
           Case{dir / "fifo", (dir / "fifo").string() + " is not a regular file"},
           Case{"/dev/zero", "/dev/zero is not a regular file"},
       }) {
    auto read = read_file(path, 5);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().kind(), brindle::CoreError::Kind::Io) << path;
    EXPECT_EQ(read.error().display(), error) << path;
  }
}
