#pragma once

#include "core/engine/engine.hpp"
#include "core/model/task_store.hpp"

#include "mocks.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace brindle::test {

using ::testing::StrictMock;

// An engine for user "ann" with one repository "acme/game" (base "main") whose adapters are
// strict mocks, over a task store in a temporary folder.
class EngineTest : public ::testing::Test {
protected:
  // With `saves_fail`, tasks.json lies under a regular file, so every save fails (also for root).
  explicit EngineTest(bool saves_fail = false)
      : gitea(std::make_shared<StrictMock<MockGitea>>()),
        git(std::make_shared<StrictMock<MockGit>>()), lfs(std::make_shared<StrictMock<MockLfs>>()),
        engine("ann", gitea, TaskStore(store_path(saves_fail))) {
    engine.register_repo({"acme/game", "main", lfs, git});
  }

  std::filesystem::path store_path(bool saves_fail) {
    if (!saves_fail)
      return dir_.path() / "tasks.json";
    std::ofstream(dir_.path() / "blocker") << "not a folder";
    return dir_.path() / "blocker" / "tasks.json";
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

// The same engine over a tasks.json that can never be written.
class EngineWithFailingSaves : public EngineTest {
protected:
  EngineWithFailingSaves() : EngineTest(true) {}
};

} // namespace brindle::test
