/*
 * Checks that adding a repository changes two places together: the registry of a running engine
 * and the TOML config file. Tests call `add`, then read the engine back through `registered_base`
 * and the file through `read_file` or `list_configured_repos`. The adapters in each registered
 * entry are the fixture's mocks, while the working copies are real directories under `dir_`. The
 * cases cover refusal before any change, replacement, concurrent adds and a file that cannot be
 * read.
 */
#include "core/engine/project_registry.hpp"

#include "engine_fixture.hpp"

#include <thread>

namespace brindle::test {
namespace {

class ProjectRegistryTest : public EngineTest {
protected:
  // The fixture's `engine` is moved into the worker here, so tests of this class must reach it
  // through `worker` and not through the inherited member.
  ProjectRegistryTest()
      : worker(std::make_shared<EngineWorker>(std::move(engine))),
        config(dir_.path() / "config.toml") {
    use_isolated_git_home(dir_.path() / "home");
    // Only two keys are set, so that the first test can see which defaults an add writes out.
    write_file(config.path(), "server_url = \"http://127.0.0.1:3000\"\nuser = \"ann\"\n");
  }

  // A working copy made with `git init`, with an origin when `remote` is given.
  std::string working_copy(const std::string& name, const std::string& remote = "") {
    auto path = dir_.path() / name;
    test::git(dir_.path(), {"init", "-q", path.string()});
    if (!remote.empty())
      test::git(path, {"remote", "add", "origin", remote});
    return path.string();
  }

  // Leaving `base` out is not the same as passing an empty string: the first ends up as "main",
  // the second is refused as a branch name.
  Result<void> add(const std::string& full_name, const std::string& path,
                   std::optional<std::string> base = std::nullopt) {
    return add_repo(*worker, config, {full_name, path, std::move(base)},
                    [this](const RepoConfig& repo) {
                      return RepoEntry{repo.full_name, repo.base_branch, lfs, git};
                    });
  }

  // Copies the branch name out inside the worker call, so nothing belonging to the engine is used
  // after the call returns. An unregistered name gives nullopt.
  std::optional<std::string> registered_base(const std::string& full_name) {
    return worker->call([&](Engine& e) -> std::optional<std::string> {
      auto entry = e.find_repo(full_name);
      return entry ? std::optional(entry->base_branch) : std::nullopt;
    });
  }

  std::shared_ptr<EngineWorker> worker;
  ConfigFile config;
};

TEST_F(ProjectRegistryTest, AddRegistersTheRepositoryAndAppendsItToTheFile) {
  auto path = working_copy("game", "http://example.invalid/acme/game.git");
  ASSERT_TRUE(add("acme/new", path));

  EXPECT_EQ(registered_base("acme/new"), "main");
  // The whole text is compared: the two original keys stay first, and `poll_interval_secs` and
  // `bind` appear although the starting file lacks them.
  EXPECT_EQ(read_file(config.path()), "server_url = \"http://127.0.0.1:3000\"\n"
                                      "user = \"ann\"\n"
                                      "poll_interval_secs = 15\n"
                                      "bind = \"127.0.0.1:48710\"\n"
                                      "\n"
                                      "[[repos]]\n"
                                      "full_name = \"acme/new\"\n"
                                      "path = \"" +
                                          path +
                                          "\"\n"
                                          "base_branch = \"main\"\n");
  EXPECT_EQ(
      test::git(path, {"config", "--get", "lfs.http://example.invalid/acme/game.git.locksverify"}),
      "true\n");
}

TEST_F(ProjectRegistryTest, AddRefusesBeforeChangingAnything) {
  std::filesystem::create_directory(dir_.path() / "plain");
  auto repo = working_copy("game");
  struct Case {
    std::string path;
    std::optional<std::string> base;
    std::string error;
  };
  // Taken before the loop, so one comparison at the end covers all four refusals.
  const std::string before = read_file(config.path());
  for (const Case& c : {Case{(dir_.path() / "plain").string(), std::nullopt,
                             "config error: " + (dir_.path() / "plain").string() +
                                 " is not a git repository (no .git found)"},
                        Case{repo, "-x", "config error: invalid branch name: -x"},
                        Case{repo, "", "config error: invalid branch name: "},
                        Case{repo, "main..x", "config error: invalid branch name: main..x"}}) {
    auto result = add("acme/refused", c.path, c.base);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(result.error().http_status(), 400);
  }
  EXPECT_FALSE(registered_base("acme/refused"));
  EXPECT_EQ(read_file(config.path()), before);
}

TEST_F(ProjectRegistryTest, AGitFileAndAMissingRemoteAreFine) {
  auto path = dir_.path() / "worktree";
  std::filesystem::create_directory(path);
  // Git itself uses such a file in linked worktrees. The directory it names does not exist, and
  // the add must still succeed.
  write_file(path / ".git", "gitdir: /nowhere\n");
  EXPECT_TRUE(add("acme/worktree", path.string(), "develop"));
  EXPECT_EQ(registered_base("acme/worktree"), "develop");
}

TEST_F(ProjectRegistryTest, AddingAgainReplacesTheEntryAndMovesItToTheEnd) {
  auto path = working_copy("game");
  ASSERT_TRUE(add("acme/one", path));
  ASSERT_TRUE(add("acme/two", path));
  // The file goes from one, two to two, one: the old entry is dropped and the new one appended,
  // leaving two entries and not three.
  ASSERT_TRUE(add("acme/one", path, "develop"));

  EXPECT_EQ(registered_base("acme/one"), "develop");
  auto repos = list_configured_repos(config);
  ASSERT_TRUE(repos);
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[0].full_name, "acme/two");
  EXPECT_EQ((*repos)[1].full_name, "acme/one");
  EXPECT_EQ(dump_json(configured_repo_json((*repos)[1])),
            "{\"base_branch\":\"develop\",\"full_name\":\"acme/one\",\"path\":\"" + path + "\"}");
}

TEST_F(ProjectRegistryTest, ConcurrentAddsAllReachTheFile) {
  auto path = working_copy("game");
  std::vector<std::thread> adders;
  // `i` is captured by value because the loop changes it while earlier threads may still be
  // running. Each add rewrites the shared file, so an unguarded read and write would lose entries
  // and leave fewer than eight.
  for (int i = 0; i < 8; ++i)
    adders.emplace_back([&, i] { EXPECT_TRUE(add("acme/r" + std::to_string(i), path)); });
  for (auto& adder : adders)
    adder.join();
  auto repos = list_configured_repos(config);
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->size(), 8u);
}

TEST_F(ProjectRegistryTest, AnUnreadableFileFailsTheAddButTheRepositoryIsRegistered) {
  auto path = working_copy("game");
  // Removed only after the fixture wrote it, so the add passes its checks on the working copy and
  // then fails on the file.
  std::filesystem::remove(config.path());
  auto result = add("acme/game2", path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "config error: reading " + config.path().string() +
                                          ": No such file or directory (os error 2)");
  // The registration is not rolled back when the file fails, so the engine and the file may differ
  // after an error.
  EXPECT_EQ(registered_base("acme/game2"), "main");
  EXPECT_EQ(list_configured_repos(config).error(), result.error());
}

} // namespace
} // namespace brindle::test
