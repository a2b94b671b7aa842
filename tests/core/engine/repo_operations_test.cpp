/*
 * Checks the engine's operations on a single repository against mocked git and LFS adapters. Most
 * tests set what the adapters answer, call the engine by full name and compare the result or the
 * error text. They cover name lookup, the arguments passed on, how a health report is put together
 * from several adapter answers, and the conditions under which a reset is refused. Expectations on
 * the same mock method stack up within a test, and gMock tries the newest first, which the loops
 * rely on.
 */
#include "engine_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <functional>

namespace brindle::test {
namespace {

using ::testing::Return;

// A missing limit gives 40, but an explicit 0 stays 0 and is not taken as missing. Larger values
// are cut to 200, up to the largest 64-bit one.
TEST(SearchLimit, DefaultsToFortyAndNeverExceedsTwoHundred) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t effective;
  };
  for (const Case& c : {Case{std::nullopt, 40}, Case{0, 0}, Case{7, 7}, Case{200, 200},
                        Case{1000, 200}, Case{UINT64_MAX, 200}})
    EXPECT_EQ(effective_search_limit(c.limit), c.effective);
}

TEST_F(EngineTest, RepositoryOperationsFindOnlyTheExactFullName) {
  // Wrapping each call to return just its error gives operations with different result types one
  // signature. The lookup must fail first, so the other arguments do not matter.
  const std::vector<std::function<CoreError(const std::string&)>> operations = {
      [&](const std::string& n) { return engine.list_repo_locks(n).error(); },
      [&](const std::string& n) { return engine.repo_health(n).error(); },
      [&](const std::string& n) { return engine.list_repo_branches(n).error(); },
      [&](const std::string& n) { return engine.search_repo_files(n, "", {}).error(); },
      [&](const std::string& n) { return engine.list_repo_tree(n, "").error(); },
      [&](const std::string& n) { return engine.reset_repo(n).error(); },
      [&](const std::string& n) { return engine.delete_repo_branch(n, "x").error(); },
  };
  // Each name differs from "acme/game" in one way: letter case, a leading space, a trailing space,
  // or the missing repository part. None may be folded or trimmed into a match.
  for (const std::string name : {"Acme/game", " acme/game", "acme/game ", "acme"})
    for (const auto& operation : operations) {
      CoreError error = operation(name);
      EXPECT_EQ(error.display(), "not found: repo " + name);
      EXPECT_EQ(error.http_status(), 404);
    }
}

TEST_F(EngineTest, RepositoryOperationsHandTheirArgumentsToTheAdapters) {
  // A base other than the fixture's "main" shows that `status` and `reset_to_remote` get the
  // branch from the current entry.
  engine.register_repo({"acme/game", "develop", lfs, git}); // replaces the first entry
  EXPECT_CALL(*git, status("develop"))
      .WillOnce(Return(RepoHealth{"develop", true, {}, 1, 2, {}, {}, {}}));
  // The call below asks for 5000, so 200 here shows that the limit is cut before the adapter sees
  // it.
  EXPECT_CALL(*git, search_files("Door", 200))
      .WillOnce(Return(std::vector<std::string>{"door.psd"}));
  EXPECT_CALL(*git, list_tree("art")).WillOnce(Return(std::vector<TreeEntry>{}));
  EXPECT_CALL(*git, reset_to_remote("develop")).WillOnce(Return(Result<void>()));
  // The engine passes this name on unchanged, and the refusal comes from the adapter. The base
  // branch of a reset is checked differently, as the last test shows.
  EXPECT_CALL(*git, delete_branch("-x"))
      .WillOnce(Return(CoreError::git("invalid branch name: -x")));

  EXPECT_EQ(engine.repo_health("acme/game")->behind, 2u);
  EXPECT_EQ(*engine.search_repo_files("acme/game", "Door", 5000),
            (std::vector<std::string>{"door.psd"}));
  EXPECT_TRUE(engine.list_repo_tree("acme/game", "art"));
  EXPECT_TRUE(engine.reset_repo("acme/game"));
  EXPECT_EQ(engine.delete_repo_branch("acme/game", "-x").error().display(),
            "git command failed: invalid branch name: -x");
}

TEST_F(EngineTest, HealthAddsWhatStopsWorkInTheCopy) {
  // Both health calls get the same status, including `BaseMissing`, so the difference between the
  // two reports comes from the origin alone.
  EXPECT_CALL(*git, status("main"))
      .Times(2)
      .WillRepeatedly(
          Return(RepoHealth{"main", false, {"a.psd"}, 0, 0, {}, {}, BaseMissing{"main"}}));
  EXPECT_CALL(*git, lfs_paths_without_filter())
      .Times(2)
      .WillRepeatedly(Return(std::vector<std::string>{"a.psd"}));
  auto health = engine.repo_health("acme/game");
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->origin_mismatch, std::nullopt);
  EXPECT_EQ(health->lfs_not_set_up, LfsNotSetUp{{"a.psd"}});
  EXPECT_EQ(health->base_missing, BaseMissing{"main"});
  EXPECT_EQ(health->unfinished, std::nullopt);

  // Another repository's branches say nothing of this one's base branch.
  EXPECT_CALL(*git, origin_url())
      .WillOnce(Return(std::string("ssh://git@gitea.test/acme/other.git")));
  health = engine.repo_health("acme/game");
  ASSERT_TRUE(health) << health.error().display();
  // The user part "git@" is dropped from the origin shown, while its ".git" ending stays. The
  // expected side is the server's address plus the full name.
  EXPECT_EQ(health->origin_mismatch,
            (OriginMismatch{"ssh://gitea.test/acme/other.git", "https://gitea.test/acme/game"}));
  EXPECT_EQ(health->base_missing, std::nullopt);
}

TEST_F(EngineTest, HealthNamesGitWorkLeftHalfDone) {
  EXPECT_CALL(*git, status("main"))
      .WillRepeatedly(Return(RepoHealth{"main", false, {"README.md"}, 1, 1, {}, {}, {}}));
  struct Case {
    UnfinishedWork work;
    std::optional<Unfinished> shown;
  };
  // Either an operation or a conflicted file is enough to be reported; only when both are empty is
  // `unfinished` left unset.
  const Case cases[] = {
      {{"merge", {"README.md", "Art/a.psd"}}, Unfinished{"merge", {"README.md", "Art/a.psd"}}},
      {{"rebase", {}}, Unfinished{"rebase", {}}},
      // Conflicts left after the operation itself was ended (a stash popped onto edits).
      {{"", {"README.md"}}, Unfinished{"", {"README.md"}}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each round adds a fresh expectation, which is matched before the used-up ones from earlier
    // rounds.
    EXPECT_CALL(*git, unfinished_work()).WillOnce(Return(c.work));
    auto health = engine.repo_health("acme/game");
    ASSERT_TRUE(health) << health.error().display();
    EXPECT_EQ(health->unfinished, c.shown) << c.work.operation;
  }
  // A copy git cannot read answers that failure, not a health without the unfinished work.
  EXPECT_CALL(*git, unfinished_work()).WillOnce(Return(CoreError::git("not a git repository")));
  EXPECT_EQ(engine.repo_health("acme/game").error().display(),
            "git command failed: not a git repository");
}

TEST_F(EngineTest, ResetGoesOnlyWhereTheBaseBranchIs) {
  const std::string gone = "config error: the base branch 'main' of acme/game is not on the "
                           "server. Nothing was changed. Set base_branch for acme/game in "
                           "config.toml to the branch the project uses now, then restart Brindle.";
  const auto offline = CoreError::git("unable to access the server");
  struct Case {
    std::string name;
    Result<std::vector<std::string>> on_server;
    std::optional<bool> fetched; // asked only without the server
    // Unset means that the reset goes ahead.
    std::optional<std::string> refusal;
  };
  // "main-old" stands beside or instead of "main" to show that a longer name with the same start
  // does not count as the base. When the server cannot be asked, a remote-tracking branch fetched
  // earlier is enough; without one, the server's own error is returned.
  const Case cases[] = {
      {"on the server", std::vector<std::string>{"main", "main-old"}, std::nullopt, std::nullopt},
      {"gone from the server", std::vector<std::string>{"main-old"}, std::nullopt, gone},
      {"offline, fetched before", offline, true, std::nullopt},
      {"offline, never fetched", offline, false, offline.display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(*git, remote_branches("main")).WillOnce(Return(c.on_server));
    if (c.fetched)
      EXPECT_CALL(*git, has_remote_tracking_branch("main")).WillOnce(Return(*c.fetched));
    // Expected just where nothing is refused, so a reset that is skipped fails the test.
    if (!c.refusal)
      EXPECT_CALL(*git, reset_to_remote("main")).WillOnce(Return(Result<void>()));
    auto result = engine.reset_repo("acme/game");
    // Turns success into nullopt, so one comparison checks both whether the reset was refused and
    // with which message.
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().display()), c.refusal);
  }
}

TEST_F(EngineTest, ResetRefusesABaseBranchThatGitWouldReadAsAnOption) {
  engine.register_repo({"acme/game", "-f", lfs, git});
  // Started after the registration, so that the count below covers the reset alone.
  LogCapture log;
  auto result = engine.reset_repo("acme/game");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "git command failed: invalid branch name: -f");
  auto lines = log.events();
  // A refused reset still logs its one event.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "reset to clean");
}

} // namespace
} // namespace brindle::test
