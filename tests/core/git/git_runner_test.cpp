#include "core/git/git_runner.hpp"

#include "tests/support/canned_http_server.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/silent_terminal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brindle;
using namespace std::chrono_literals;
using brindle::test::CannedHttpServer;
using brindle::test::CannedRequest;
using brindle::test::CannedResponse;
using brindle::test::TempDir;
using ::testing::HasSubstr;

// The service is often started from a shell, and git would ask that shell's terminal for a user
// name and wait for an answer that never comes, holding the engine. Every git the service starts
// must fail at once instead, the credential manager included.
TEST(GitRunner, AServerThatAsksForCredentialsFailsTheCommandAtOnce) {
  TempDir tmp;
  brindle::test::use_isolated_git_home(tmp / "home");
  CannedHttpServer server([](const CannedRequest&) {
    return CannedResponse(401, "", {{"WWW-Authenticate", "Basic realm=\"Gitea\""}});
  });
  auto work = tmp / "work";
  brindle::test::git(tmp.path(), {"init", "-q", work.string()});
  brindle::test::git(work, {"remote", "add", "origin", server.base_url() + "/team/game.git"});
  // A credential helper answers nothing, but notes what the credential manager would be told.
  auto seen = tmp / "helper-saw";
  brindle::test::git(
      work, {"config", "credential.helper",
             "!f() { echo \"GCM_INTERACTIVE=$GCM_INTERACTIVE\" > '" + seen.string() + "'; }; f"});

  auto answer = brindle::test::on_silent_terminal(
      [&] {
        auto run = run_git_command(work, {"ls-remote", "origin"}, {});
        if (!run)
          return "io: " + run.error().display();
        return (run->ok ? "ok: " : "failed: ") + run->text;
      },
      30s);
  ASSERT_TRUE(answer) << "git waited for an answer on the terminal";
  EXPECT_THAT(*answer, HasSubstr("failed: "));
  EXPECT_THAT(*answer, HasSubstr("terminal prompts disabled"));
  EXPECT_EQ(brindle::test::read_file(seen), "GCM_INTERACTIVE=Never\n");
}

// The settings the runner gives git come after those the service was itself started with in the
// same way, which stay as they were.
TEST(GitRunner, GivesGitItsSettingsAfterTheEnvironmentsOwn) {
  TempDir tmp;
  brindle::test::use_isolated_git_home(tmp / "home");
  brindle::test::git(tmp.path(), {"init", "-q", (tmp / "work").string()});
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "user.name", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "Preset Name", 1);
  auto run = run_git_command(tmp / "work", {"config", "--get-regexp", "^(user|lfs)\\."}, {},
                             std::chrono::milliseconds(1500));
  ::unsetenv("GIT_CONFIG_COUNT");
  ::unsetenv("GIT_CONFIG_KEY_0");
  ::unsetenv("GIT_CONFIG_VALUE_0");
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->ok) << run->text;
  EXPECT_THAT(run->text, HasSubstr("user.name Preset Name\n"));
  // Whole seconds, rounded up.
  EXPECT_THAT(run->text, HasSubstr("lfs.activitytimeout 2\n"));
}
