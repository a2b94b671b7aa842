#include "engine_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <functional>

namespace brindle::test {
namespace {

using ::testing::Return;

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
  const std::vector<std::function<CoreError(const std::string&)>> operations = {
      [&](const std::string& n) { return engine.list_repo_locks(n).error(); },
      [&](const std::string& n) { return engine.repo_health(n).error(); },
      [&](const std::string& n) { return engine.list_repo_branches(n).error(); },
      [&](const std::string& n) { return engine.search_repo_files(n, "", {}).error(); },
      [&](const std::string& n) { return engine.list_repo_tree(n, "").error(); },
      [&](const std::string& n) { return engine.reset_repo(n).error(); },
      [&](const std::string& n) { return engine.delete_repo_branch(n, "x").error(); },
  };
  for (const std::string name : {"Acme/game", " acme/game", "acme/game ", "acme"})
    for (const auto& operation : operations) {
      CoreError error = operation(name);
      EXPECT_EQ(error.display(), "not found: repo " + name);
      EXPECT_EQ(error.http_status(), 404);
    }
}

TEST_F(EngineTest, RepositoryOperationsHandTheirArgumentsToTheAdapters) {
  engine.register_repo({"acme/game", "develop", lfs, git}); // replaces the first entry
  EXPECT_CALL(*git, status("develop")).WillOnce(Return(RepoHealth{"develop", true, {}, 1, 2}));
  EXPECT_CALL(*git, search_files("Door", 200))
      .WillOnce(Return(std::vector<std::string>{"door.psd"}));
  EXPECT_CALL(*git, list_tree("art")).WillOnce(Return(std::vector<TreeEntry>{}));
  EXPECT_CALL(*git, reset_to_remote("develop")).WillOnce(Return(Result<void>()));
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

TEST_F(EngineTest, ResetRefusesABaseBranchThatGitWouldReadAsAnOption) {
  engine.register_repo({"acme/game", "-f", lfs, git});
  LogCapture log;
  auto result = engine.reset_repo("acme/game");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "git command failed: invalid branch name: -f");
  auto lines = log.events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "reset to clean");
}

} // namespace
} // namespace brindle::test
