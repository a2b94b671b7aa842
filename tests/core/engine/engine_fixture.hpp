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

// An engine for user "ann" with one repository "acme/game" (base "main") whose adapters are
// strict mocks, over a task store in a temporary folder.
class EngineTest : public ::testing::Test {
protected:
  EngineTest()
      : gitea(std::make_shared<StrictMock<MockGitea>>()),
        git(std::make_shared<StrictMock<MockGit>>()), lfs(std::make_shared<StrictMock<MockLfs>>()),
        engine("ann", gitea, TaskStore(dir_.path() / "tasks.json")) {
    engine.register_repo({"acme/game", "main", lfs, git});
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
