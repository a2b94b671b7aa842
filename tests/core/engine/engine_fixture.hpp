#pragma once

#include "core/engine/engine.hpp"
#include "core/model/task_store.hpp"

#include "mocks.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace brindle::test {

using ::testing::StrictMock;

inline constexpr const char* test_server = "https://gitea.test";

// An engine for user "ann" of the server test_server with one repository "acme/game" (base
// "main") whose adapters are strict mocks, over a task store in a temporary folder.
//
// The working copy is a healthy one unless a test says otherwise: a clone of acme/game with
// nothing unfinished, nothing changed, Git LFS set up, and its base branch on the server and
// fetched; and a path missing from a lock listing is free when the server is asked about it. A
// test's own expectation of one of these queries takes precedence.
class EngineTest : public ::testing::Test {
protected:
  EngineTest()
      : gitea(std::make_shared<StrictMock<MockGitea>>()),
        git(std::make_shared<StrictMock<MockGit>>()), lfs(std::make_shared<StrictMock<MockLfs>>()),
        engine("ann", gitea, TaskStore(dir_.path() / "tasks.json"), test_server) {
    engine.register_repo({"acme/game", "main", lfs, git});
    healthy_copy(*git, std::string(test_server) + "/acme/game.git");
    lfs_of(*lfs, std::string(test_server) + "/acme/game.git");
    // Asked about a path its listing left out, the server has no lock there.
    EXPECT_CALL(*lfs, lock_of(::testing::_))
        .Times(::testing::AnyNumber())
        .WillRepeatedly(::testing::Return(std::optional<Lock>{}));
  }

  // Git-lfs takes its locks where the clone of `origin` would by itself.
  static void lfs_of(MockLfs& lfs, const std::string& origin) {
    EXPECT_CALL(lfs, lock_endpoint())
        .Times(::testing::AnyNumber())
        .WillRepeatedly(::testing::Return(origin + "/info/lfs"));
  }

  static void healthy_copy(MockGit& copy, const std::string& origin) {
    using ::testing::_;
    using ::testing::AnyNumber;
    using ::testing::Return;
    EXPECT_CALL(copy, origin_url()).Times(AnyNumber()).WillRepeatedly(Return(origin));
    EXPECT_CALL(copy, unfinished_work())
        .Times(AnyNumber())
        .WillRepeatedly(Return(UnfinishedWork{}));
    EXPECT_CALL(copy, paths_to_commit())
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::vector<std::string>{}));
    EXPECT_CALL(copy, paths_committed_since(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::vector<std::string>{}));
    EXPECT_CALL(copy, branch_tip(_))
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::string("c0ffee")));
    EXPECT_CALL(copy, server_branch_contains(_, _)).Times(AnyNumber()).WillRepeatedly(Return(true));
    EXPECT_CALL(copy, tracked_ignoring_case(_))
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::vector<std::string>{}));
    EXPECT_CALL(copy, lfs_paths_without_filter())
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::vector<std::string>{}));
    EXPECT_CALL(copy, list_branches())
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::vector<std::string>{"main"}));
    EXPECT_CALL(copy, remote_branches(_))
        .Times(AnyNumber())
        .WillRepeatedly([](const std::string& prefix) -> Result<std::vector<std::string>> {
          // Base branches are there, task branches are not.
          if (prefix.starts_with("wip/"))
            return std::vector<std::string>{};
          return std::vector<std::string>{prefix};
        });
    EXPECT_CALL(copy, has_remote_tracking_branch(_))
        .Times(AnyNumber())
        .WillRepeatedly(Return(true));
    // The server answers fetches, has no task branches, and nothing newer than the copy.
    EXPECT_CALL(copy, fetch_base(_, _)).Times(AnyNumber()).WillRepeatedly(Return(BaseFetch{}));
    EXPECT_CALL(copy, tracking_branches(_))
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::vector<std::string>{}));
    EXPECT_CALL(copy, newer_on_remote(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Return(std::vector<std::string>{}));
  }

  // The server's locks as lock_of answers about each path, for as long as the test runs; an
  // unlock_id done with gives_up(served) takes the lock away as the server would.
  using Served = std::shared_ptr<std::vector<Lock>>;
  Served serve_locks(std::vector<Lock> locks) {
    using ::testing::_;
    using ::testing::AnyNumber;
    auto served = std::make_shared<std::vector<Lock>>(std::move(locks));
    EXPECT_CALL(*lfs, lock_of(_))
        .Times(AnyNumber())
        .WillRepeatedly([served](const std::string& path) -> Result<std::optional<Lock>> {
          for (const auto& lock : *served)
            if (lock.path == path)
              return std::optional<Lock>(lock);
          return std::optional<Lock>();
        });
    return served;
  }
  static auto gives_up(Served served) {
    return [served](const std::string& id, bool) -> Result<void> {
      std::erase_if(*served, [&](const Lock& lock) { return lock.id == id; });
      return {};
    };
  }

  // From now on every save fails, also for root: tasks.json is a folder that holds something.
  void break_saves() {
    std::filesystem::remove(dir_.path() / "tasks.json");
    std::filesystem::create_directories(dir_.path() / "tasks.json" / "blocker");
  }

  // A task of acme/game put straight into the store.
  Task add_task(std::string name, std::set<std::string> files = {},
                TaskState state = TaskState::Active,
                std::optional<std::uint64_t> pr_number = std::nullopt,
                std::string repo = "acme/game") {
    Task task = new_task("ann", repo, name);
    task.files = std::move(files);
    task.state = state;
    task.pr_number = pr_number;
    (void)engine.store().put_task(task);
    return task;
  }

  Task stored(const Uuid& id) { return engine.store().find_task(id).value(); }

  TempDir dir_;
  std::shared_ptr<StrictMock<MockGitea>> gitea;
  std::shared_ptr<StrictMock<MockGit>> git;
  std::shared_ptr<StrictMock<MockLfs>> lfs;
  Engine engine;
};

} // namespace brindle::test
