/*
 * Checks ConfigFile against real files in a temporary directory. reload reads the file at its path
 * and gives a configuration or an error; update applies the caller's change to what is on disk at
 * that moment and writes the result back. Each test makes its own TempDir, so no file carries over
 * between them.
 */
#include "core/model/config_file.hpp"

#include "tests/support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brindle {
namespace {

using brindle::test::read_file;
using brindle::test::TempDir;
using brindle::test::write_file;

// Ends in a newline, so that a test can append further keys to it.
const std::string minimal = "server_url = \"https://git.example.com\"\nuser = \"ann\"\n";

TEST(ConfigFile, ReloadSaysWhyTheFileIsNoConfiguration) {
  TempDir dir;
  ConfigFile file(dir / "config.toml");
  const std::string reading = "config error: reading " + file.path().string() + ": ";
  struct Case {
    std::optional<std::string> content; // none: no file
    std::string error;                  // how the message starts
  };
  // The last text reads well but lacks the required user, so it fails in the parser and not in
  // reading.
  for (const Case& c :
       {Case{std::nullopt, reading + "No such file or directory (os error 2)"},
        Case{minimal + "bind = \"\xFF\"\n", reading + "the file is not valid UTF-8 text"},
        Case{"server_url = \"s\"\n", "config error: "}}) {
    // Clears what the case before left, or a case without content would find that file. Removing a
    // file that is not there is no error.
    std::filesystem::remove(file.path());
    if (c.content)
      write_file(file.path(), *c.content);
    auto config = file.reload();
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().kind(), CoreError::Kind::Config);
    EXPECT_THAT(config.error().display(), ::testing::StartsWith(c.error));
  }
}

// An update starts from the file as it is now, so an edit made by hand since the start stays.
TEST(ConfigFile, UpdateChangesWhatTheFileHoldsNow) {
  TempDir dir;
  ConfigFile file(dir / "config.toml");
  write_file(file.path(), minimal);
  ASSERT_TRUE(file.reload());
  write_file(file.path(), minimal + "poll_interval_secs = 40\n");

  ASSERT_TRUE(file.update([](Config& config) { config.bind = "127.0.0.1:9000"; }));
  // The whole file is written anew: 40 comes from the edit by hand, bind from the callback, and
  // the empty repos list from neither.
  EXPECT_EQ(read_file(file.path()), "server_url = \"https://git.example.com\"\n"
                                    "user = \"ann\"\n"
                                    "poll_interval_secs = 40\n"
                                    "bind = \"127.0.0.1:9000\"\n"
                                    "repos = []\n");

  // A file that went bad is not overwritten.
  write_file(file.path(), "not toml");
  // The callback changes nothing, so the failure can only come from the content on disk.
  EXPECT_FALSE(file.update([](Config&) {}));
  EXPECT_EQ(read_file(file.path()), "not toml");
}

} // namespace
} // namespace brindle
