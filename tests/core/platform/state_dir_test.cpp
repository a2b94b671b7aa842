/*
 * Checks where the state folder lies and that creating it yields a private one. The path test
 * changes HOME and XDG_CONFIG_HOME through a guard that puts the old values back, while the
 * creation test works in a temporary folder.
 */
#include "core/platform/state_dir.hpp"

#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace brindle::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
  void set(const char* name, const char* value) {
    // Only the first call for a name saves its value; a second would otherwise record the test's
    // own "/custom/config" as the original.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied at once, since the pointer from getenv may not survive a later setenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

private:
  // An empty optional means the variable was not set, so it is unset again, not left as an empty
  // string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(StateDir, FollowsXdgConfigHomeThenHome) {
  EnvGuard env;
  env.set("HOME", "/home/someone");
  env.set("XDG_CONFIG_HOME", "/custom/config");
  EXPECT_EQ(state_dir(), fs::path("/custom/config/brindle"));
  env.set("XDG_CONFIG_HOME", "relative/config"); // not absolute: ignored
  EXPECT_EQ(state_dir(), fs::path("/home/someone/.config/brindle"));
  // Empty counts as not set, so the path falls back to HOME.
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/home/someone/.config"));
}

TEST(StateDir, CreatesAPrivateFolderWithItsParents) {
  test::TempDir base;
  // Neither level exists yet, so both must be created.
  fs::path dir = base / "config" / "brindle";
  ASSERT_TRUE(create_state_dir(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder is fine, and one the user made with the umask's 0755 is made private.
  ::chmod(dir.c_str(), 0755);
  EXPECT_TRUE(create_state_dir(dir));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(base / "file") << "x";
  auto not_dir = create_state_dir(base / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind(), CoreError::Kind::Io);
}

} // namespace
} // namespace brindle::platform
