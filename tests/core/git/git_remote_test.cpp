#include "core/git/git_cli.hpp"

#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

using namespace brindle;
using brindle::test::git;
using brindle::test::read_file;
using brindle::test::TempDir;
using brindle::test::write_file;

// GitCli on working copies cloned over HTTP from the Gitea stand-in, with LFS-tracked files, as
// a user's copy is.
namespace {

class GitAgainstServer : public ::testing::Test {
protected:
  void SetUp() override {
    brindle::test::use_isolated_git_home(tmp / "home");
    stub.create_repo("team/game",
                     {{{"Art/hero.psd", "hero v1"}, {"readme.md", "hello"}}, {"*.psd"}});
    brindle::test::clone_from_stub(stub, "team/game", work);
  }

  // Another user's commit on main, pushed to the server.
  void push_from_elsewhere(const std::string& file, const std::string& content) {
    auto other = tmp / "other";
    if (!std::filesystem::exists(other))
      brindle::test::clone_from_stub(stub, "team/game", other);
    git(other, {"pull", "-q", "--ff-only"});
    write_file(other / file, content);
    git(other, {"add", "-A"});
    git(other, {"commit", "-q", "-m", "elsewhere"});
    git(other, {"push", "-q", "origin", "main"});
  }

  TempDir tmp;
  brindle::test::GiteaStub stub;
  std::filesystem::path work = tmp / "work";
  GitCli cli{work};
};

} // namespace

TEST_F(GitAgainstServer, CheckInPushesTheTaskBranchWithItsLfsObjects) {
  ASSERT_TRUE(cli.switch_or_create_branch("main", "wip/alice/hero"));
  write_file(work / "Art/hero.psd", "hero v2");
  auto committed = cli.commit_all("Hero pass");
  ASSERT_TRUE(committed) << committed.error().display();
  ASSERT_TRUE(*committed);

  auto health = cli.status("main");
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->branch, "wip/alice/hero");
  EXPECT_TRUE(health->clean);
  EXPECT_EQ(health->ahead, 1u);
  EXPECT_EQ(health->behind, 0u);

  auto pushed = cli.push("origin", "wip/alice/hero");
  ASSERT_TRUE(pushed) << pushed.error().display();

  // A fresh clone of the branch gets the file's content back from the LFS store.
  TempDir fresh;
  git(fresh.path(), {"clone", "-q", "-b", "wip/alice/hero", stub.clone_url("team/game"), "c"});
  EXPECT_EQ(read_file(fresh / "c/Art/hero.psd"), "hero v2");
}

TEST_F(GitAgainstServer, ResetAndRestoreFetchFromTheServer) {
  push_from_elsewhere("Art/hero.psd", "hero v3");
  write_file(work / "readme.md", "local edit");
  write_file(work / "scratch.txt", "untracked");

  // Nothing fetched yet: the copy does not know it is behind.
  EXPECT_EQ(cli.status("main")->behind, 0u);

  ASSERT_TRUE(cli.reset_to_remote("main"));
  auto health = cli.status("main");
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(*health, (RepoHealth{"main", true, {}, 0, 0, {}, {}, {}}));
  EXPECT_EQ(read_file(work / "Art/hero.psd"), "hero v3");
  EXPECT_EQ(read_file(work / "readme.md"), "hello");

  push_from_elsewhere("Art/hero.psd", "hero v4");
  git(work, {"fetch", "-q", "origin"});
  EXPECT_EQ(cli.status("main")->behind, 1u);
  write_file(work / "Art/hero.psd", "my edit");
  ASSERT_TRUE(cli.restore_file_from_remote("main", "Art/hero.psd"));
  EXPECT_EQ(read_file(work / "Art/hero.psd"), "hero v4");
}

// The commands that talk to the server stop once they make no progress for the stall limit, with
// everything they started, and nothing is left running or unreaped; a slow transfer that keeps
// moving goes on.
TEST_F(GitAgainstServer, AHungPushStopsAtTheStallLimit) {
  GitCli watched(work, {.child_stall = std::chrono::seconds(1)});
  ASSERT_TRUE(watched.switch_or_create_branch("main", "wip/alice/hero"));
  write_file(work / "Art/hero.psd", "hero v2");
  ASSERT_TRUE(watched.commit_all("Hero pass"));
  stub.control("POST", "/faults", {{"path", "/git-receive-pack$"}, {"hang", "answer"}});

  auto started = std::chrono::steady_clock::now();
  auto pushed = watched.push("origin", "wip/alice/hero");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(),
            "git command failed: git push made no progress for 1 s and was stopped");
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(brindle::test::no_child_processes_within(std::chrono::seconds(10), "git"));
}

TEST_F(GitAgainstServer, ASlowButMovingFetchIsNotStopped) {
  push_from_elsewhere("Art/hero.psd", "hero v3");
  // Every answer of the fetch arrives 32 bytes at a time: the whole fetch takes several stall
  // limits, but it never goes a whole one without a byte.
  stub.control("POST", "/faults",
               {{"path", "/git-upload-pack$"}, {"trickle", {{"interval_ms", 60}, {"bytes", 32}}}});
  // Only the stall limit may stop it: the reset's cap on how long it waits for its fetch is for
  // a server that never answers, and a busy machine can stretch this one past the usual cap.
  GitCli watched(work, {.child_stall = std::chrono::milliseconds(1500)}, std::chrono::minutes(10));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(watched.reset_to_remote("main"));
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(read_file(work / "Art/hero.psd"), "hero v3"); // what the fetch brought
}
