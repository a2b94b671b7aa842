#include "engine_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace brindle::test {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;

// --- start_task ---------------------------------------------------------------------------

TEST_F(EngineTest, StartTaskSwitchesToItsBranchAndRecordsItAsActive) {
  EXPECT_CALL(*git, switch_or_create_branch("main", "wip/ann/fix-the-door-2"))
      .WillOnce(Return(Result<void>()));
  auto task = engine.start_task("acme/game", "Fix the door #2");
  ASSERT_TRUE(task) << task.error().display();
  EXPECT_EQ(task->branch, "wip/ann/fix-the-door-2");
  EXPECT_EQ(task->state, TaskState::Active);
  EXPECT_TRUE(task->files.empty());
  EXPECT_EQ(stored(task->id), *task);

  auto saved = read_file(dir_.path() / "tasks.json");
  EXPECT_NE(saved.find("\"acme/game\": \"" + task->id.to_string() + "\""), std::string::npos)
      << saved;
}

TEST_F(EngineTest, StartTaskRefusesWhileAnActiveTaskHoldsFiles) {
  struct Case {
    std::set<std::string> files;
    std::string count;
  };
  for (const Case& c : {Case{{"a.psd"}, "1 checked-out file."},
                        Case{{"a.psd", "b.psd", "c.psd"}, "3 checked-out files."}}) {
    engine = Engine("ann", gitea, load_task_store(dir_.path() / (c.count + ".json")).value());
    engine.register_repo({"acme/game", "main", lfs, git});
    Task holding = add_task("Door", c.files);
    Task empty = add_task("Empty");
    auto refused = engine.start_task("acme/game", "Window");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "config error: You already have an active task “Door” with " + c.count +
                  " Check it in or release those files before starting a new one.");
    // The file-less task goes even though the start is refused.
    EXPECT_FALSE(engine.store().find_task(empty.id));
    EXPECT_TRUE(engine.store().find_task(holding.id));
  }
}

TEST_F(EngineTest, StartTaskIgnoresSubmittedTasksAndOtherRepositories) {
  engine.register_repo({"acme/art", "main", lfs, git});
  Task submitted = add_task("Shipped", {"a.psd"}, TaskState::Submitted, 3);
  Task elsewhere = add_task("Elsewhere", {"b.psd"}, TaskState::Active, std::nullopt, "acme/art");
  EXPECT_CALL(*git, switch_or_create_branch("main", "wip/ann/task"))
      .WillOnce(Return(Result<void>()));
  auto task = engine.start_task("acme/game", "");
  ASSERT_TRUE(task) << task.error().display();
  EXPECT_EQ(task->slug, "task");
  EXPECT_TRUE(engine.store().find_task(submitted.id));
  EXPECT_TRUE(engine.store().find_task(elsewhere.id));
}

TEST_F(EngineTest, StartTaskFailuresStoreNoTask) {
  // An unknown repository (names are case-sensitive): nothing runs.
  auto unknown = engine.start_task("Acme/Game", "Door");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: repo Acme/Game");

  // A base branch from config.toml that git would read as an option is refused before git runs.
  engine.register_repo({"acme/opt", "--orphan", lfs, git});
  auto option = engine.start_task("acme/opt", "Door");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().display(), "git command failed: invalid branch name: --orphan");

  // A branch switch that git refuses.
  EXPECT_CALL(*git, switch_or_create_branch("main", "wip/ann/door"))
      .WillOnce(Return(CoreError::git("local changes would be overwritten")));
  auto refused = engine.start_task("acme/game", "Door");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::git("local changes would be overwritten"));

  EXPECT_TRUE(engine.list_tasks().empty());
}

// --- checkout_files -----------------------------------------------------------------------

TEST_F(EngineTest, CheckoutLocksFreePathsAndReportsOthersAsConflicts) {
  Task task = add_task("Door");
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("mine.psd", "ann"), lock_of("theirs.psd", "bo"),
                                         lock_of("case.psd", "Ann")}));
  EXPECT_CALL(*lfs, lock("free.psd")).WillOnce(Return(RawLock{"9", "free.psd", {"ann"}, {}}));

  auto result = engine.checkout_files(
      task.id, {"mine.psd", "theirs.psd", "free.psd", "case.psd", "mine.psd", "theirs.psd"});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->locked, (std::vector<std::string>{"mine.psd", "free.psd", "mine.psd"}));
  EXPECT_EQ(
      result->conflicts,
      (std::vector<Conflict>{{"theirs.psd", "bo"}, {"case.psd", "Ann"}, {"theirs.psd", "bo"}}));
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"free.psd", "mine.psd"}));
}

TEST_F(EngineTest, CheckoutRecordsTheLocksTakenBeforeAFailure) {
  Task task = add_task("Door", {"old.psd"});
  EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(std::vector<Lock>{lock_of("mine.psd", "ann")}));
  {
    InSequence order;
    EXPECT_CALL(*lfs, lock("a.psd")).WillOnce(Return(RawLock{"1", "a.psd", {"ann"}, {}}));
    EXPECT_CALL(*lfs, lock("b.psd")).WillOnce(Return(CoreError::lfs("Lock exists")));
  }
  auto result = engine.checkout_files(task.id, {"mine.psd", "a.psd", "b.psd", "c.psd"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::lfs("Lock exists"));
  // a.psd is locked on the server now: the task must know, or nothing would ever release it.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"a.psd", "mine.psd", "old.psd"}));
}

TEST_F(EngineWithFailingSaves, TheFailedStepsErrorWinsOverTheFailedSave) {
  Task task = add_task("Door", {"a.psd", "b.psd"});
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{}))
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "ann"), lock_of("b.psd", "ann")}));
  EXPECT_CALL(*lfs, lock("x.psd")).WillOnce(Return(RawLock{"1", "x.psd", {"ann"}, {}}));
  EXPECT_CALL(*lfs, lock("y.psd")).WillOnce(Return(CoreError::lfs("denied")));
  auto checkout = engine.checkout_files(task.id, {"x.psd", "y.psd"});
  ASSERT_FALSE(checkout);
  EXPECT_EQ(checkout.error(), CoreError::lfs("denied"));

  EXPECT_CALL(*lfs, unlock("a.psd", false)).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock("b.psd", false)).WillOnce(Return(CoreError::lfs("gone")));
  auto release = engine.release_files(task.id, {"a.psd", "b.psd"});
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), CoreError::lfs("gone"));
  // The memory holds what the file could not.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"b.psd", "x.psd"}));
}

TEST_F(EngineTest, ARefusedPathStopsTheWholeRequestBeforeGitLfs) {
  Task task = add_task("Door", {"a.psd"});
  const std::vector<std::string> paths = {"b.psd", "Content//x.png"};
  const std::string refused = "config error: invalid path \"Content//x.png\": empty folder or "
                              "file name (a leading, doubled or trailing \"/\")";
  // Strict mocks: no lock listing, no lock, no unlock, no restore, not even for b.psd.
  auto checkout = engine.checkout_files(task.id, paths);
  ASSERT_FALSE(checkout);
  EXPECT_EQ(checkout.error().display(), refused);
  EXPECT_EQ(checkout.error().http_status(), 400);
  auto release = engine.release_files(task.id, paths);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().display(), refused);
  auto revert = engine.revert_files(task.id, paths);
  ASSERT_FALSE(revert);
  EXPECT_EQ(revert.error().display(), refused);
  EXPECT_EQ(stored(task.id), task);
}

TEST_F(EngineTest, TaskOperationsOnAnUnknownTaskOrRepository) {
  const Uuid missing = Uuid::random_v4();
  const std::string not_found = "not found: task " + missing.to_string();
  EXPECT_EQ(engine.checkout_files(missing, {"a"}).error().display(), not_found);
  EXPECT_EQ(engine.checkin_task(missing, "m").error().display(), not_found);
  EXPECT_EQ(engine.release_files(missing, {"a"}).error().display(), not_found);
  EXPECT_EQ(engine.revert_files(missing, {"a"}).error().display(), not_found);

  Task orphan = add_task("Orphan", {"a"}, TaskState::Active, std::nullopt, "acme/gone");
  EXPECT_EQ(engine.checkout_files(orphan.id, {"a"}).error().display(), "not found: repo acme/gone");
  EXPECT_EQ(engine.checkin_task(orphan.id, "m").error().display(), "not found: repo acme/gone");
}

// --- checkin_task -------------------------------------------------------------------------

TEST_F(EngineTest, CheckinCreatesThePullRequestOnceAndRereadsItLater) {
  Task task = add_task("Fix door", {"a.psd"});
  EXPECT_CALL(*git, current_branch()).Times(2).WillRepeatedly(Return(task.branch));
  EXPECT_CALL(*git, commit_all("first")).WillOnce(Return(true));
  EXPECT_CALL(*git, commit_all("again")).WillOnce(Return(false));
  EXPECT_CALL(*git, push("origin", task.branch)).Times(2).WillRepeatedly(Return(Result<void>()));
  EXPECT_CALL(*gitea, create_pull_request("acme", "game", "wip/ann/fix-door", "main", "Fix door",
                                          "Automated PR for task 'Fix door' (brindle)."))
      .WillOnce(Return(PullRequest{7, "open", false, "", "Fix door"}));
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(PullRequest{7, "closed", false, "", "Fix door"}));

  auto first = engine.checkin_task(task.id, "first");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, 7u);
  auto second = engine.checkin_task(task.id, "again");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, 7u);

  Task after = stored(task.id);
  EXPECT_EQ(after.state, TaskState::Submitted);
  EXPECT_EQ(after.pr_number, 7u);
  EXPECT_EQ(after.files, task.files); // check-in keeps the locks
}

TEST_F(EngineTest, CheckinOfAnUnnamedTaskTitlesThePullRequestWithItsSlug) {
  Task task = add_task("");
  EXPECT_CALL(*git, current_branch()).WillOnce(Return(task.branch));
  EXPECT_CALL(*git, commit_all("")).WillOnce(Return(false));
  EXPECT_CALL(*git, push("origin", "wip/ann/task")).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*gitea, create_pull_request("acme", "game", "wip/ann/task", "main", "task",
                                          "Automated PR for task '' (brindle)."))
      .WillOnce(Return(PullRequest{1, "open", false, "", "task"}));
  EXPECT_TRUE(engine.checkin_task(task.id, ""));
}

TEST_F(EngineTest, CheckinOffTheTaskBranchSwitchesToItFirst) {
  Task task = add_task("Door", {"a.psd"});
  {
    InSequence order;
    EXPECT_CALL(*git, current_branch()).WillOnce(Return(std::string("main")));
    EXPECT_CALL(*git, switch_branch(task.branch)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*git, commit_all("work")).WillOnce(Return(true));
    EXPECT_CALL(*git, push("origin", task.branch)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*gitea, create_pull_request("acme", "game", task.branch, "main", "Door", _))
        .WillOnce(Return(PullRequest{4, "open", false, "", "Door"}));
  }
  auto result = engine.checkin_task(task.id, "work");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 4u);
  EXPECT_EQ(stored(task.id).state, TaskState::Submitted);
}

TEST_F(EngineTest, CheckinThatCannotSwitchCommitsNothingAndSaysWhatToDo) {
  // git's refusals, and the advice that follows them: only a refusal that names files may tell
  // the user to move files.
  struct Case {
    std::string refusal;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"error: Your local changes to the following files would be overwritten by checkout:\n"
       "\ta.psd\nPlease commit your changes or stash them before you switch branches.\nAborting",
       "Move the files named above out of the working copy, or undo your changes to them, then "
       "check in again."},
      {"error: The following untracked working tree files would be overwritten by checkout:\n"
       "\tb.psd\nPlease move or remove them before you switch branches.\nAborting",
       "Move the files named above out of the working copy, or undo your changes to them, then "
       "check in again."},
      // git's own words name the rebase; there are no files to move.
      {"fatal: cannot switch branch while rebasing\n"
       "Consider \"git rebase --quit\" or \"git worktree add\".",
       "Sort out what git reports above in the working copy, then check in again."},
  };
  Task task = add_task("Door", {"a.psd"});
  for (const auto& c : cases) {
    EXPECT_CALL(*git, current_branch()).WillOnce(Return(std::string("HEAD")));
    EXPECT_CALL(*git, switch_branch(task.branch)).WillOnce(Return(CoreError::git(c.refusal)));
    auto result = engine.checkin_task(task.id, "work");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "git command failed: check-in needs the task branch 'wip/ann/door', but the "
              "working copy cannot be switched to it from 'HEAD' (nothing was changed): " +
                  c.refusal + "\n" + c.advice);
    EXPECT_EQ(stored(task.id).state, TaskState::Active);
  }
}

TEST_F(EngineTest, CheckinServerFailureLeavesTheTaskAsItWas) {
  Task task = add_task("Door");
  EXPECT_CALL(*git, current_branch()).WillOnce(Return(task.branch));
  EXPECT_CALL(*git, commit_all("m")).WillOnce(Return(true));
  EXPECT_CALL(*git, push("origin", task.branch)).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*gitea, create_pull_request(_, _, _, _, _, _))
      .WillOnce(Return(CoreError::auth("not signed in")));
  auto result = engine.checkin_task(task.id, "m");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().http_status(), 401);
  EXPECT_EQ(stored(task.id).state, TaskState::Active);
  EXPECT_FALSE(stored(task.id).pr_number);
}

// --- release_files / revert_files ---------------------------------------------------------

TEST_F(EngineTest, ReleaseDropsThePathsGivenUpBeforeAFailure) {
  Task task = add_task("Door", {"a.psd", "b.psd", "c.psd"});
  EXPECT_CALL(*lfs, list_locks())
      .Times(2)
      .WillRepeatedly(Return(std::vector<Lock>{lock_of("a.psd", "ann"), lock_of("b.psd", "ann"),
                                               lock_of("c.psd", "ann")}));
  {
    InSequence order;
    EXPECT_CALL(*lfs, unlock("a.psd", false)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*lfs, unlock("b.psd", false)).WillOnce(Return(CoreError::lfs("no lock")));
  }
  auto result = engine.release_files(task.id, {"a.psd", "b.psd", "c.psd"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::lfs("no lock"));
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"b.psd", "c.psd"}));

  EXPECT_CALL(*lfs, unlock("b.psd", false)).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock("c.psd", false)).WillOnce(Return(Result<void>()));
  EXPECT_TRUE(engine.release_files(task.id, {"b.psd", "c.psd"}));
  EXPECT_TRUE(stored(task.id).files.empty());
}

TEST_F(EngineTest, ReleaseGivesUpOnlyLocksTheUserStillHolds) {
  // b.psd: broken by an administrator (or given up before a crash); c.psd: broken and taken by
  // someone else since; "Ann" is not "ann".
  Task task = add_task("Door", {"a.psd", "b.psd", "c.psd", "d.psd"});
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "ann"), lock_of("c.psd", "bo"),
                                         lock_of("d.psd", "Ann"), lock_of("e.psd", "ann")}));
  // Once each, though a.psd is listed twice; e.psd is not the task's but the user's own.
  EXPECT_CALL(*lfs, unlock("a.psd", false)).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock("e.psd", false)).WillOnce(Return(Result<void>()));
  auto result =
      engine.release_files(task.id, {"a.psd", "b.psd", "c.psd", "a.psd", "d.psd", "e.psd"});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(stored(task.id).files.empty());
}

TEST_F(EngineTest, ReleaseOfNoPathsRunsNothing) {
  Task task = add_task("Door", {"a.psd"});
  // Strict mocks: the lock listing is not needed, so a server that is down fails nothing.
  ASSERT_TRUE(engine.release_files(task.id, {}));
  EXPECT_EQ(stored(task.id).files, task.files);
}

TEST_F(EngineTest, RevertRefusesPathsThatAreNotTheTasks) {
  Task task = add_task("Door", {"a.psd"});
  // Strict mocks: nothing may run, not even the restore of a.psd.
  auto result = engine.revert_files(task.id, {"a.psd", "someone-elses.psd"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "config error: 'someone-elses.psd' is not checked out for this task");
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"a.psd"}));
}

TEST_F(EngineTest, RevertOfNoPathsRunsNothing) {
  Task task = add_task("Door", {"a.psd"});
  // Strict mocks: not even the lock listing, so a server that is down cannot fail it.
  auto result = engine.revert_files(task.id, {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"a.psd"}));
}

TEST_F(EngineTest, RevertRestoresEveryPathButUnlocksOnlyOurOwnLocks) {
  Task task = add_task("Door", {"mine.psd", "free.psd", "taken.psd"});
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("mine.psd", "ann"), lock_of("taken.psd", "bo")}));
  {
    InSequence order;
    EXPECT_CALL(*git, restore_file_from_remote("main", "mine.psd"))
        .WillOnce(Return(Result<void>()));
    EXPECT_CALL(*lfs, unlock("mine.psd", true)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*git, restore_file_from_remote("main", "free.psd"))
        .WillOnce(Return(Result<void>()));
    EXPECT_CALL(*git, restore_file_from_remote("main", "taken.psd"))
        .WillOnce(Return(Result<void>()));
    // The same path again: restored again, but its lock is already given up.
    EXPECT_CALL(*git, restore_file_from_remote("main", "mine.psd"))
        .WillOnce(Return(Result<void>()));
  }
  LogCapture log;
  auto result = engine.revert_files(task.id, {"mine.psd", "free.psd", "taken.psd", "mine.psd"});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(stored(task.id).files.empty());
  auto lines = log.events();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].message, "revert to remote + unlock");
  EXPECT_EQ(lines[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                 {"repo", "acme/game"}, {"path", "free.psd"}}));
}

TEST_F(EngineTest, RevertDropsThePathsRevertedBeforeAFailure) {
  Task task = add_task("Door", {"a.psd", "b.psd", "c.psd"});
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "ann"), lock_of("b.psd", "ann")}));
  EXPECT_CALL(*git, restore_file_from_remote("main", "a.psd")).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock("a.psd", true)).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*git, restore_file_from_remote("main", "b.psd")).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock("b.psd", true)).WillOnce(Return(CoreError::lfs("server down")));
  auto result = engine.revert_files(task.id, {"a.psd", "b.psd", "c.psd"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::lfs("server down"));
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"b.psd", "c.psd"}));
}

} // namespace
} // namespace brindle::test
