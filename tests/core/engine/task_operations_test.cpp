/*
 * Runs the engine's task operations against mocked git, git-lfs and Gitea, and checks which
 * outside calls are made, the wording of errors, and what the task store holds afterwards. The
 * tests follow a task's life: it starts on its own branch, takes files under locks, is checked in
 * as a pull request, and gives files up by release or revert. Many of them stop an operation
 * halfway, because the server may by then hold a lock or a pull request that the stored task has
 * to agree with. When a test sets an expectation again for the same call, gmock tries the newest
 * one first, so the place of an EXPECT_CALL among the engine calls matters.
 */
#include "engine_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace brindle::test {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;

// --- start_task ---------------------------------------------------------------------------

TEST_F(EngineTest, StartTaskSwitchesToItsBranchAndRecordsItAsActive) {
  // The branch is built from the user and a slug of the name: "Fix the door #2" is lowercased, its
  // spaces become dashes and the "#" is dropped, which gives wip/ann/fix-the-door-2.
  EXPECT_CALL(*git, switch_or_create_branch("origin/main", "wip/ann/fix-the-door-2"))
      .WillOnce(Return(Result<void>()));
  auto task = engine.start_task("acme/game", "Fix the door #2");
  ASSERT_TRUE(task) << task.error().display();
  EXPECT_EQ(task->branch, "wip/ann/fix-the-door-2");
  EXPECT_EQ(task->state, TaskState::Active);
  EXPECT_TRUE(task->files.empty());
  // The returned task is a copy of what was stored, so the two must agree in all the fields that
  // == compares.
  EXPECT_EQ(stored(task->id), *task);

  // Read from disk rather than through the engine, so a record kept only in memory would fail
  // here. The search string includes the space after the colon, so it also depends on how the JSON
  // is laid out.
  auto saved = read_file(dir_.path() / "tasks.json");
  EXPECT_NE(saved.find("\"acme/game\": \"" + task->id.to_string() + "\""), std::string::npos)
      << saved;
}

TEST_F(EngineTest, StartTaskRefusesWhileAnActiveTaskHoldsFiles) {
  // The count serves twice: as the wording expected in the error, singular or plural, and as the
  // name of the store file for that round.
  struct Case {
    std::set<std::string> files;
    std::string count;
  };
  for (const Case& c : {Case{{"a.psd"}, "1 checked-out file."},
                        Case{{"a.psd", "b.psd", "c.psd"}, "3 checked-out files."}}) {
    // Each round gets a fresh engine on a store file of its own. Otherwise the "Door" task of the
    // first round would still hold a.psd in the second, and the count in the message could come
    // from the wrong task.
    engine = Engine("ann", gitea, load_task_store(dir_.path() / (c.count + ".json")).value(),
                    test_server);
    // The new engine knows no repositories, so this one has to be registered again before tasks
    // can be started in it.
    engine.register_repo({"acme/game", "main", lfs, git});
    Task holding = add_task("Door", c.files);
    // This task is active too but has no files, so it does not block a start. The error must name
    // "Door" although "Empty" was added later.
    Task empty = add_task("Empty");
    auto refused = engine.start_task("acme/game", "Window");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "config error: You already have an active task “Door” with " + c.count +
                  " Check it in or release those files before starting a new one.");
    // The file-less task goes even though the start is refused.
    EXPECT_FALSE(engine.store().find_task(empty.id));
    // Cleaning up must stop at tasks without files: deleting this one would leave a.psd locked
    // with no task to release it.
    EXPECT_TRUE(engine.store().find_task(holding.id));
  }
}

TEST_F(EngineTest, StartTaskIgnoresSubmittedTasksAndOtherRepositories) {
  engine.register_repo({"acme/art", "main", lfs, git});
  // The task has files and belongs to the same repository, but it is submitted, so it must neither
  // block the start nor be deleted by it.
  Task submitted = add_task("Shipped", {"a.psd"}, TaskState::Submitted, 3);
  // This one is active and has files, which would block a start in acme/art. The start below is in
  // acme/game, so it does not count.
  Task elsewhere = add_task("Elsewhere", {"b.psd"}, TaskState::Active, std::nullopt, "acme/art");
  EXPECT_CALL(*git, switch_or_create_branch("origin/main", "wip/ann/task"))
      .WillOnce(Return(Result<void>()));
  // An empty name leaves nothing to make a slug from, so the fixed word "task" is used and the
  // branch becomes wip/ann/task.
  auto task = engine.start_task("acme/game", "");
  ASSERT_TRUE(task) << task.error().display();
  EXPECT_EQ(task->slug, "task");
  EXPECT_TRUE(engine.store().find_task(submitted.id));
  EXPECT_TRUE(engine.store().find_task(elsewhere.id));
}

TEST_F(EngineTest, StartTaskTakesTheFirstBranchNoWorkHasYet) {
  // Taken: a branch of this copy, one only the server has, one that only a task still names.
  EXPECT_CALL(*git, list_branches())
      .WillOnce(Return(std::vector<std::string>{"main", "wip/ann/task"}));
  // wip/ann/tasks begins with the same letters but is a different name, so it takes no number
  // away. The copy and the server together rule out "task" and "task-2".
  EXPECT_CALL(*git, tracking_branches("wip/ann/task"))
      .WillOnce(
          Return(std::vector<std::string>{"wip/ann/task", "wip/ann/task-2", "wip/ann/tasks"}));
  // The task is merged, yet its branch name still counts as taken: a second task on the same name
  // would be confused with the finished one.
  Task merged = add_task("Дом", {}, TaskState::Merged, 1);
  // The branch is set by hand and stored again so that "task-3" is known from the task store
  // alone, with neither branch listing naming it.
  merged.branch = "wip/ann/task-3";
  (void)engine.store().put_task(merged);
  {
    // The fetch must come before the switch: the new branch starts from origin/main, which is only
    // as new as the last fetch.
    InSequence order;
    // The server's branches of the name come with the start's fetch: nothing else asks it.
    EXPECT_CALL(*git, fetch_base("main", "wip/ann/task")).WillOnce(Return(BaseFetch{}));
    // Tracing the choice: "task" is in the copy, "task-2" is on the server, "task-3" is in the
    // store, so "task-4" is the first one free.
    EXPECT_CALL(*git, switch_or_create_branch("origin/main", "wip/ann/task-4"))
        .WillOnce(Return(Result<void>()));
  }
  // A name without any Latin letters gives the same fallback slug as an empty one, which is what
  // brings the numbering into play here.
  auto task = engine.start_task("acme/game", "日本");
  ASSERT_TRUE(task) << task.error().display();
  EXPECT_EQ(task->branch, "wip/ann/task-4");
  // The number goes into the slug as well as the branch, so the two stay in step.
  EXPECT_EQ(task->slug, "task-4");
}

// The server's latest base when it answers; the copy's own base branch when it cannot be
// reached (said in the log and in health); the base gone from the server is refused as check-in
// refuses it, naming the server's default branch in health.
TEST_F(EngineTest, StartTaskBranchesFromTheServersLatestBase) {
  using Outcome = BaseFetch::Outcome;
  // One answer of the fetch with what must follow from it: where the branch starts, and what the
  // health report says afterwards.
  struct Case {
    std::string name;
    BaseFetch fetch;
    std::string start; // "": refused
    std::optional<BaseMissing> base_missing;
    std::optional<ServerUnreachable> unreachable;
  };
  // The order of the rounds matters, since they share one engine. The last one repeats the first
  // after two failures, and so shows that a good fetch clears both the missing base and the
  // unreachable server from the health report.
  const std::vector<Case> cases = {
      {"answered", {}, "origin/main", std::nullopt, std::nullopt},
      {"refused",
       {Outcome::Unreachable, "Failed to connect to gitea.test port 443: Connection refused", ""},
       "main",
       std::nullopt,
       ServerUnreachable{"https://gitea.test/acme/game.git",
                         "Failed to connect to gitea.test port 443: Connection refused"}},
      {"base gone",
       {Outcome::BaseMissing, "", "trunk"},
       "",
       BaseMissing{"main", "trunk"},
       std::nullopt},
      {"answered again", {}, "origin/main", std::nullopt, std::nullopt},
  };
  // The mocked status carries neither of the two problems, so whatever health reports about them
  // below must come from what the engine kept from the last fetch.
  EXPECT_CALL(*git, status("main")).WillRepeatedly(Return(RepoHealth{"main"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same branch name is expected in each round. That works because a task started earlier
    // has no files, is deleted by the next start, and so frees "wip/ann/door" again.
    EXPECT_CALL(*git, fetch_base("main", "wip/ann/door")).WillOnce(Return(c.fetch));
    // With no start point there is no expectation for the switch, so a start that went on after
    // learning the base is gone would fail the test.
    if (!c.start.empty())
      EXPECT_CALL(*git, switch_or_create_branch(c.start, "wip/ann/door"))
          .WillOnce(Return(Result<void>()));
    // A new capture for each round keeps the warning of the "refused" round from being counted in
    // the rounds after it.
    LogCapture log;
    auto task = engine.start_task("acme/game", "Door");
    if (c.start.empty()) {
      ASSERT_FALSE(task);
      EXPECT_EQ(task.error().display(),
                "config error: the base branch 'main' of acme/game is not on the server. Nothing "
                "was changed. Set base_branch for acme/game in config.toml to the branch the "
                "project uses now, then restart Brindle.");
    } else {
      ASSERT_TRUE(task) << task.error().display();
      // The next start finds this one without files and deletes it.
    }
    // The warning must appear when the server was unreachable and must be absent otherwise, even
    // when the start is refused because the base is gone. Only a part of the message is matched,
    // so the rest of its wording may change.
    bool warned = false;
    for (const auto& line : log.events())
      warned = warned || line.message.find("could not be reached") != std::string::npos;
    EXPECT_EQ(warned, c.unreachable.has_value());
    auto health = engine.repo_health("acme/game");
    ASSERT_TRUE(health) << health.error().display();
    EXPECT_EQ(health->base_missing, c.base_missing);
    EXPECT_EQ(health->server_unreachable, c.unreachable);
  }
}

TEST_F(EngineTest, StartTaskFailuresStoreNoTask) {
  // An unknown repository (names are case-sensitive): nothing runs.
  auto unknown = engine.start_task("Acme/Game", "Door");
  // This start ends before any git call, so the lookup of the repository has to come first.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: repo Acme/Game");

  // A base branch from config.toml that git would read as an option is refused before git runs.
  engine.register_repo({"acme/opt", "--orphan", lfs, git});
  auto option = engine.start_task("acme/opt", "Door");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().display(), "git command failed: invalid branch name: --orphan");

  // A branch switch that git refuses.
  EXPECT_CALL(*git, switch_or_create_branch("origin/main", "wip/ann/door"))
      .WillOnce(Return(CoreError::git("local changes would be overwritten")));
  auto refused = engine.start_task("acme/game", "Door");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::git("local changes would be overwritten"));

  // Checked once at the end, so it covers all three failures: a task stored by any of them would
  // show up here.
  EXPECT_TRUE(engine.list_tasks().empty());
}

// --- checkout_files -----------------------------------------------------------------------

TEST_F(EngineTest, CheckoutLocksFreePathsAndReportsOthersAsConflicts) {
  // The task starts with no files, so what it lists at the end comes from this check-out alone.
  Task task = add_task("Door");
  // "Ann" is the user: Gitea compares names without regard to case.
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("mine.psd", "ann"), lock_of("theirs.psd", "bo"),
                                         lock_of("case.psd", "Ann")}));
  // Expected once although free.psd is requested twice: after the first lock the path counts as
  // the user's own and git-lfs is not asked again.
  EXPECT_CALL(*lfs, lock("free.psd")).WillOnce(Return(RawLock{"9", "free.psd", {"ann"}, {}}));

  auto result = engine.checkout_files(task.id, {"mine.psd", "theirs.psd", "free.psd", "case.psd",
                                                "mine.psd", "theirs.psd", "free.psd"});
  ASSERT_TRUE(result) << result.error().display();
  // The result answers the request entry by entry and in its order, repeats included: seven paths
  // went in, five come back as locked and two as conflicts.
  EXPECT_EQ(result->locked,
            (std::vector<std::string>{"mine.psd", "free.psd", "case.psd", "mine.psd", "free.psd"}));
  EXPECT_EQ(result->conflicts, (std::vector<Conflict>{{"theirs.psd", "bo"}, {"theirs.psd", "bo"}}));
  // The stored files are a set, so repeats fold into one entry. theirs.psd is absent, because a
  // conflict must not make the task claim a lock that bo holds.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"case.psd", "free.psd", "mine.psd"}));
}

TEST_F(EngineTest, CheckoutOnlyIntoAnActiveTask) {
  // Strict mocks: nothing may run.
  for (TaskState state : {TaskState::Submitted, TaskState::Merged, TaskState::Abandoned}) {
    Task task = add_task("Door", {"a.psd"}, state, 3);
    auto refused = engine.checkout_files(task.id, {"b.psd"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().http_status(), 409);
    EXPECT_EQ(refused.error().display(),
              "The task \u201cDoor\u201d is " + std::string(task_state_name(state)) +
                  ": files can be checked out only for an active task. Start a new task for them.");
    // The whole task is compared, not just its files, so a refusal that changed the state or
    // another field would be caught too.
    EXPECT_EQ(stored(task.id), task);
  }
}

// Two check-outs of one file in the same second: both listings show it free, one lock wins, and
// git-lfs tells the other only "already created lock". Who holds it now is the answer.
TEST_F(EngineTest, TheLoserOfARaceForALockGetsTheConflictNamingTheHolder) {
  Task task = add_task("Door");
  // git-lfs gives the same answer to every lock attempt in this test. What differs between the
  // attempts is the lock listing read after the failure, and that alone decides the outcome.
  EXPECT_CALL(*lfs, lock(_)).WillRepeatedly(Return(CoreError::lfs("already created lock")));
  // The eight answers are used in pairs, one pair for each of the four check-outs: the first is
  // read before locking and shows the file free, the second is read after the lock failed and
  // tells who holds it.
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{}))
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "bo")}))
      .WillOnce(Return(std::vector<Lock>{}))
      // The user's own, from another PC (or a lock whose answer was lost): checked out.
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "Ann")}))
      .WillOnce(Return(std::vector<Lock>{}))
      // Not locked after all: git-lfs's own error stands.
      .WillOnce(Return(std::vector<Lock>{}))
      .WillOnce(Return(std::vector<Lock>{}))
      .WillOnce(Return(CoreError::lfs("Error while retrieving locks: 503")));

  auto lost = engine.checkout_files(task.id, {"a.psd"});
  ASSERT_TRUE(lost) << lost.error().display();
  // Losing the race is a successful call with a conflict in it, the same shape a caller gets when
  // the first listing already shows another holder.
  EXPECT_EQ(*lost, (CheckoutResult{{}, {{"a.psd", "bo"}}}));
  auto own = engine.checkout_files(task.id, {"a.psd"});
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(*own, (CheckoutResult{{"a.psd"}, {}}));
  // The first round finds no lock in the second listing, the second round cannot get that listing
  // at all. In both the caller sees the error of the lock attempt, not the 503 of the listing.
  for (int unexplained = 0; unexplained < 2; ++unexplained) {
    auto failed = engine.checkout_files(task.id, {"b.psd"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::lfs("already created lock"));
  }
  // b.psd failed both times and a.psd was recorded by the second check-out, the one whose lock
  // turned out to be the user's own.
  EXPECT_EQ(stored(task.id).files, std::set<std::string>{"a.psd"});
}

// A file another open task of the repository holds: the server would say the lock is the
// user's already, yet the copy lacks that task's changes. Refused, naming the task, before
// git-lfs runs (strict mocks); a merged task holds nothing.
TEST_F(EngineTest, CheckoutRefusesAFileAnotherOpenTaskHolds) {
  Task review = add_task("Review", {"h.psd"}, TaskState::Submitted, 4);
  Task done = add_task("Done", {"k.psd"}, TaskState::Merged, 2);
  Task task = add_task("Fix");
  // k.psd comes first and could be taken, since its other task is merged. Nothing is locked for it
  // all the same: the request is checked as a whole before the first lock.
  auto refused = engine.checkout_files(task.id, {"k.psd", "h.psd"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status(), 409);
  EXPECT_EQ(refused.error().display(),
            "'h.psd' is checked out in the task \u201cReview\u201d, which is submitted: nothing "
            "was checked out. Its pull request is not merged yet: check the file out again once "
            "it is, so that your copy has its changes.");
  // An empty set shows that k.psd was not recorded either, in line with the "nothing was checked
  // out" of the message.
  EXPECT_TRUE(stored(task.id).files.empty());
  EXPECT_EQ(stored(review.id), review);
  EXPECT_EQ(stored(done.id), done);
}

// The server's base has newer versions of d.psd and g.psd than the copy. Where the copy has
// changes to one, nothing is locked; otherwise each file the user got is brought up to date
// after its lock, and one somebody else holds is left alone.
TEST_F(EngineTest, CheckoutBringsTheServersNewerVersionOrRefusesOverTheUsersChanges) {
  Task task = add_task("Door");
  // The same list is the argument of the mocked call, so the engine must ask about the whole
  // request at once and in its order.
  const std::vector<std::string> paths = {"d.psd", "e.psd", "g.psd"};
  EXPECT_CALL(*git, newer_on_remote("main", paths))
      .Times(2)
      .WillRepeatedly(Return(std::vector<std::string>{"d.psd", "g.psd"}));
  // A file stops the check-out when it is both newer on the server and changed in the copy. In the
  // first answer that is true of d.psd and g.psd; in the second just x.psd is changed, which was
  // not requested, so the check-out goes ahead.
  EXPECT_CALL(*git, paths_to_commit())
      .WillOnce(Return(std::vector<std::string>{"g.psd", "x.psd", "d.psd"}))
      .WillOnce(Return(std::vector<std::string>{"x.psd"}));
  // The message names d.psd before g.psd although the listing of changes gives them the other way
  // round. x.psd is left out, because it is changed but not part of the request.
  auto refused = engine.checkout_files(task.id, paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status(), 409);
  EXPECT_EQ(refused.error().display(),
            "The server has a newer version of 'd.psd', 'g.psd' than your working copy, which has "
            "changes of its own to them: nothing was checked out. Keep a copy of your changes "
            "elsewhere, undo them (or use Reset to clean), and check out again: the server's "
            "version then comes with the lock.");
  EXPECT_TRUE(stored(task.id).files.empty());

  // g.psd is newer on the server as well, but bo holds it. It is reported as a conflict and gets
  // neither a lock nor a restore.
  EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(std::vector<Lock>{lock_of("g.psd", "bo")}));
  {
    // Both locks are taken before the first restore, so a file is overwritten in the copy only
    // once the user has its lock. e.psd is locked but not restored, since the copy already has the
    // server's version.
    InSequence order;
    EXPECT_CALL(*lfs, lock("d.psd")).WillOnce(Return(RawLock{"1", "d.psd", {"ann"}, {}}));
    EXPECT_CALL(*lfs, lock("e.psd")).WillOnce(Return(RawLock{"2", "e.psd", {"ann"}, {}}));
    EXPECT_CALL(*git, restore_file_from_remote("main", "d.psd")).WillOnce(Return(Result<void>()));
  }
  auto result = engine.checkout_files(task.id, paths);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (CheckoutResult{{"d.psd", "e.psd"}, {{"g.psd", "bo"}}}));
  // g.psd is not recorded: the task lists what the user holds, not what was asked for.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"d.psd", "e.psd"}));
}

TEST_F(EngineTest, CheckoutRecordsTheLocksTakenBeforeAFailure) {
  Task task = add_task("Door", {"old.psd"});
  // The second listing is read after the lock on b.psd failed. It shows a.psd as taken just before
  // and nobody on b.psd, so the "denied" of git-lfs stands.
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("mine.psd", "ann")}))
      .WillOnce(Return(std::vector<Lock>{lock_of("mine.psd", "ann"), lock_of("a.psd", "ann")}));
  {
    InSequence order;
    EXPECT_CALL(*lfs, lock("a.psd")).WillOnce(Return(RawLock{"1", "a.psd", {"ann"}, {}}));
    EXPECT_CALL(*lfs, lock("b.psd")).WillOnce(Return(CoreError::lfs("denied")));
  }
  // The failure at b.psd ends the request: c.psd comes after it, and no lock is expected for it.
  auto result = engine.checkout_files(task.id, {"mine.psd", "a.psd", "b.psd", "c.psd"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::lfs("denied"));
  // a.psd is locked on the server now: the task must know, or nothing would ever release it.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"a.psd", "mine.psd", "old.psd"}));
}

// tasks.json cannot be written (the state folder made read-only, say): a lock the check-out took
// would have no owner after a restart, so it is given back; one the user held before stays.
TEST_F(EngineTest, ACheckOutThatCannotBeRecordedGivesBackTheLocksItTook) {
  Task task = add_task("Door", {"old.psd"});
  // The tests using this helper expect saving to fail with "Is a directory", so the path of
  // tasks.json is blocked while the rest of the state folder still works.
  break_saves();
  const std::string cannot_save =
      "could not save " + (dir_ / "tasks.json").string() + ": Is a directory (os error 21)";
  // The user holds mine.psd before the check-outs begin. That is what separates it from x.psd and
  // y.psd when locks are given back.
  EXPECT_CALL(*lfs, list_locks())
      .WillRepeatedly(Return(std::vector<Lock>{lock_of("mine.psd", "ann")}));
  EXPECT_CALL(*lfs, lock("x.psd")).WillRepeatedly(Return(RawLock{"1", "x.psd", {"ann"}, {}}));
  EXPECT_CALL(*lfs, lock("y.psd")).WillRepeatedly(Return(RawLock{"2", "y.psd", {"ann"}, {}}));
  {
    // The sequence spans two check-outs: the first pair belongs to the first call, the second pair
    // to the second, where y.psd cannot be unlocked. The unlocks are not forced, unlike those of
    // release and revert.
    InSequence order;
    EXPECT_CALL(*lfs, unlock("x.psd", false)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*lfs, unlock("y.psd", false)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*lfs, unlock("x.psd", false)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*lfs, unlock("y.psd", false)).WillOnce(Return(CoreError::lfs("server down")));
  }

  // Three paths are requested and two are unlocked. Giving back mine.psd as well would take away a
  // lock the user had before this call.
  auto first = engine.checkout_files(task.id, {"mine.psd", "x.psd", "y.psd"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(first.error().display(),
            cannot_save + ". The locks just taken were given back: nothing was checked out.");

  // Only y.psd is named, because x.psd was given back. The user has to be told the command, as no
  // task lists the lock and so no release in the engine would find it.
  auto second = engine.checkout_files(task.id, {"x.psd", "y.psd"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            cannot_save + "; the lock on 'y.psd' could not be given back (git-lfs command failed: "
                          "server down): give it up with `git lfs unlock -- y.psd` in the working "
                          "copy");

  // Only locks the user held already: nothing to give back.
  auto held = engine.checkout_files(task.id, {"mine.psd"});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().display(), cannot_save);
  // After three failed check-outs the task in memory is the one it was before, so memory and disk
  // do not drift apart when a save fails.
  EXPECT_EQ(stored(task.id), task);
}

TEST_F(EngineTest, TheFailedStepsErrorWinsOverTheFailedSave) {
  Task task = add_task("Door", {"a.psd", "b.psd"});
  break_saves();
  // The first listing is read before any lock, the second after the lock on y.psd failed. The
  // second shows no holder for y.psd, so that failure is an error and not a conflict.
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{}))
      .WillOnce(Return(std::vector<Lock>{lock_of("x.psd", "ann")}));
  EXPECT_CALL(*lfs, lock("x.psd")).WillOnce(Return(RawLock{"1", "x.psd", {"ann"}, {}}));
  EXPECT_CALL(*lfs, lock("y.psd")).WillOnce(Return(CoreError::lfs("denied")));
  // x.psd cannot be recorded: it is given back.
  EXPECT_CALL(*lfs, unlock("x.psd", false)).WillOnce(Return(Result<void>()));
  auto checkout = engine.checkout_files(task.id, {"x.psd", "y.psd"});
  ASSERT_FALSE(checkout);
  // Two things went wrong, the lock and the save. The caller gets the first, unchanged, because
  // the save failed only while recording what came before it.
  EXPECT_EQ(checkout.error(), CoreError::lfs("denied"));

  // The list stands for the locks the server has. An unlock answered by gives_up takes the lock
  // out of it, so later questions see what is left.
  auto served = serve_locks({lock_of("a.psd", "ann"), lock_of("b.psd", "ann")});
  EXPECT_CALL(*lfs, unlock_id("id-a.psd", true)).WillOnce(gives_up(served));
  // a.psd is already given up when this fails. Saving that also fails, yet the error returned is
  // this one.
  EXPECT_CALL(*lfs, unlock_id("id-b.psd", true)).WillOnce(Return(CoreError::lfs("gone")));
  auto release = engine.release_files(task.id, {"a.psd", "b.psd"});
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), CoreError::lfs("gone"));
  // Nothing could be recorded, so the task is as tasks.json still has it.
  EXPECT_EQ(stored(task.id), task);
}

TEST_F(EngineTest, ARefusedPathStopsTheWholeRequestBeforeGitLfs) {
  Task task = add_task("Door", {"a.psd"});
  // The first path is well formed and the second has an empty folder name between its two slashes.
  // With the bad path last, an engine that checked paths one at a time would already have acted on
  // b.psd.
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
  // b.psd is not listed by the task either, which revert refuses with another message. Getting
  // this one shows that the form of the paths is checked first.
  auto revert = engine.revert_files(task.id, paths);
  ASSERT_FALSE(revert);
  EXPECT_EQ(revert.error().display(), refused);
  EXPECT_EQ(stored(task.id), task);
}

TEST_F(EngineTest, TaskOperationsOnAnUnknownTaskOrRepository) {
  const Uuid missing = Uuid::random_v4();
  const std::string not_found = "not found: task " + missing.to_string();
  // The result is read as an error straight away, so these lines rely on each call failing; the
  // four operations must word it the same way.
  EXPECT_EQ(engine.checkout_files(missing, {"a"}).error().display(), not_found);
  EXPECT_EQ(engine.checkin_task(missing, "m").error().display(), not_found);
  EXPECT_EQ(engine.release_files(missing, {"a"}).error().display(), not_found);
  EXPECT_EQ(engine.revert_files(missing, {"a"}).error().display(), not_found);

  // The task exists but its repository is not registered, as when it was taken out of the
  // configuration. The task is found first, so the error names the repository and not the task.
  Task orphan = add_task("Orphan", {"a"}, TaskState::Active, std::nullopt, "acme/gone");
  EXPECT_EQ(engine.checkout_files(orphan.id, {"a"}).error().display(), "not found: repo acme/gone");
  EXPECT_EQ(engine.checkin_task(orphan.id, "m").error().display(), "not found: repo acme/gone");
}

// --- checkin_task -------------------------------------------------------------------------

TEST_F(EngineTest, CheckinCreatesThePullRequestOnceAndRereadsItLater) {
  Task task = add_task("Fix door", {"a.psd"});
  EXPECT_CALL(*git, current_branch()).Times(2).WillRepeatedly(Return(task.branch));
  // The boolean says whether a commit was made. The second check-in has nothing to commit and
  // still pushes, since commits from before may not have reached the server.
  EXPECT_CALL(*git, commit_all("first")).WillOnce(Return(true));
  EXPECT_CALL(*git, commit_all("again")).WillOnce(Return(false));
  EXPECT_CALL(*git, push("origin", task.branch)).Times(2).WillRepeatedly(Return(Result<void>()));
  // Expected once for two check-ins. After the first one the task knows its number, and the second
  // reads pull request 7 instead of asking for another.
  EXPECT_CALL(*gitea, create_pull_request("acme", "game", "wip/ann/fix-door", "main", "Fix door",
                                          "Automated PR for task 'Fix door' (brindle)."))
      .WillOnce(Return(PullRequest{7, "open", false, "", "Fix door"}));
  // The pull request has been closed in the meantime. The check-in still succeeds with the same
  // number and the task stays submitted, so closing does not lead to a new pull request here.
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
  // An empty message is passed on as it is, and having nothing to commit does not keep the pull
  // request from being opened.
  EXPECT_CALL(*git, commit_all("")).WillOnce(Return(false));
  EXPECT_CALL(*git, push("origin", "wip/ann/task")).WillOnce(Return(Result<void>()));
  // The title falls back to the slug "task", while the description keeps the empty name between
  // its quotes.
  EXPECT_CALL(*gitea, create_pull_request("acme", "game", "wip/ann/task", "main", "task",
                                          "Automated PR for task '' (brindle)."))
      .WillOnce(Return(PullRequest{1, "open", false, "", "task"}));
  EXPECT_TRUE(engine.checkin_task(task.id, ""));
}

TEST_F(EngineTest, CheckinOffTheTaskBranchSwitchesToItFirst) {
  Task task = add_task("Door", {"a.psd"});
  {
    // The switch has to come before the commit. Committing first would put the task's work on
    // main, and the push of the task branch would then leave it out.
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
  // The first two refusals list files on lines that begin with a tab, and their advice speaks of
  // those files. The third lists none, so advice to move "the files named above" would point at
  // nothing.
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
  // One task serves all the rounds, so each failed check-in must leave it in a state from which
  // the next can be tried.
  Task task = add_task("Door", {"a.psd"});
  for (const auto& c : cases) {
    // git gives HEAD in place of a branch name when no branch is checked out. The message repeats
    // it as the place the switch was to start from.
    EXPECT_CALL(*git, current_branch()).WillOnce(Return(std::string("HEAD")));
    EXPECT_CALL(*git, switch_branch(task.branch)).WillOnce(Return(CoreError::git(c.refusal)));
    auto result = engine.checkin_task(task.id, "work");
    ASSERT_FALSE(result);
    // The expected text is built in layers: the engine's explanation, the words of git unchanged,
    // then the advice on a line of its own.
    EXPECT_EQ(result.error().display(),
              "git command failed: check-in needs the task branch 'wip/ann/door', but the "
              "working copy cannot be switched to it from 'HEAD' (nothing was changed): " +
                  c.refusal + "\n" + c.advice);
    EXPECT_EQ(stored(task.id).state, TaskState::Active);
  }
}

// The commit and the push succeed and only the pull request fails. The task must not become
// submitted without a number, or later check-ins would have no pull request to read.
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
  // With no number stored, the next check-in takes the path that creates a pull request again.
  EXPECT_FALSE(stored(task.id).pr_number);
}

TEST_F(EngineTest, CheckinComparesWhatItWouldCommitWithTheServersLocks) {
  Task task = add_task("Door", {"a.psd"});
  // Each file stands for one case against the locks below: a.psd is the user's own, b.psd is
  // bob's, c.psd is locked by nobody and d.psd is cy's. Only b.psd and d.psd stop the check-in.
  EXPECT_CALL(*git, paths_to_commit())
      .WillOnce(Return(std::vector<std::string>{"a.psd", "b.psd", "c.psd", "d.psd"}));
  // A lock under the user's name in another case is the user's own.
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "ANN"), lock_of("b.psd", "bob"),
                                         lock_of("d.psd", "cy"), lock_of("e.psd", "bob")}));
  // Strict mocks: nothing is committed or pushed.
  auto refused = engine.checkin_task(task.id, "work");
  ASSERT_FALSE(refused);
  // e.psd is locked by bob too but is not among the changes, so it is not listed. Files and
  // holders are given together, so that the user knows whom to ask.
  EXPECT_EQ(refused.error().display(),
            "config error: check-in stopped: you changed files that someone else has checked "
            "out:\n  b.psd (bob)\n  d.psd (cy)\nNothing was committed. Undo your changes to "
            "those files, or ask their holders to check them in first, then check in again.");
  EXPECT_EQ(stored(task.id), task);
}

// What the task branch's commits change counts as what the commit would: a file changed in a
// commit and changed back in the copy is still published.
TEST_F(EngineTest, CheckinComparesTheTaskBranchsCommitsWithTheServersLocks) {
  Task task = add_task("Door", {"a.psd"});
  // Answered repeatedly because a second check-in follows further down.
  EXPECT_CALL(*git, paths_to_commit()).WillRepeatedly(Return(std::vector<std::string>{"b.psd"}));
  // b.psd is changed both in the copy and in a commit, c.psd in a commit alone. Both must be
  // reported, though the list of uncommitted changes knows nothing of c.psd.
  EXPECT_CALL(*git, paths_committed_since("main", task.branch))
      .WillOnce(Return(std::vector<std::string>{"a.psd", "b.psd", "c.psd"}));
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "ann"), lock_of("b.psd", "bob"),
                                         lock_of("c.psd", "cy")}));
  auto refused = engine.checkin_task(task.id, "work");
  ASSERT_FALSE(refused);
  // b.psd appears once, marked as being in a commit. That mark matters for the advice: undoing the
  // change in the copy would not take it out of the commit that is pushed.
  EXPECT_EQ(refused.error().display(),
            "config error: check-in stopped: the task branch changes files that someone else "
            "has checked out:\n  b.psd (bob, in a commit)\n  c.psd (cy, in a commit)\nNothing "
            "was committed or pushed. A change in a commit goes to the server with the commit, "
            "even when the file was changed back afterwards. Take those files out of the commits "
            "of wip/ann/door (for instance git reset --soft origin/main, then undo your changes "
            "to those files), or ask their holders to check them in first, then check in again.");
  EXPECT_EQ(stored(task.id), task);

  // Without the base as fetched there is nothing to compare with.
  EXPECT_CALL(*git, has_remote_tracking_branch("main")).WillOnce(Return(false));
  // The listing of committed paths and the lock listing were each expected once and are used up,
  // so this second attempt has to stop before it reaches either of them.
  refused = engine.checkin_task(task.id, "work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Config);
  EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("no origin/main to compare"));
}

TEST_F(EngineTest, APushStoppedForLocksTakesOnlyTheCheckinsOwnCommitBack) {
  // This text stands for a push that the server refused over locked files. The timeout at the end
  // of the test is also a failed push, but its text says nothing of locks, and it must be treated
  // differently.
  const auto stopped = CoreError::git("Cannot update locked files.\nerror: failed to push some "
                                      "refs\n* b.psd - bob (refs: wip/ann/door)");
  struct Case {
    // Whether this check-in made a commit of its own. When it did not, the last commit on the
    // branch is older work.
    bool committed;
    // What taking the commit back answers; it is not used when no commit was made.
    Result<void> undo;
    std::string after;
  };
  const Case cases[] = {
      {true, {}, "Your commit was undone and your changes are kept; nothing was pushed."},
      {true, CoreError::git("index.lock exists"),
       "Nothing was pushed, but the commit could not be undone: git command failed: index.lock "
       "exists"},
      {false,
       {},
       "Nothing was pushed; your changes are in the commits already on the task branch."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    Task task = add_task("Door");
    EXPECT_CALL(*git, current_branch()).WillOnce(Return(task.branch));
    EXPECT_CALL(*git, commit_all("m")).WillOnce(Return(c.committed));
    EXPECT_CALL(*git, push("origin", task.branch)).WillOnce(Return(stopped));
    // Undoing is expected only for a commit this check-in made. Without that condition the last
    // case would strip an earlier commit from the user's branch.
    if (c.committed)
      EXPECT_CALL(*git, undo_last_commit()).WillOnce(Return(c.undo));
    auto result = engine.checkin_task(task.id, "m");
    ASSERT_FALSE(result);
    // What became of the commit is placed between the server's own words and the advice, so the
    // user learns where the changes are now before being told to undo them.
    EXPECT_EQ(result.error().display(),
              "git command failed: the server refused the check-in because it changes files that "
              "someone else has checked out:\n" +
                  stopped.detail() + "\n" + c.after +
                  " Undo your changes to those files, or ask their holders to check them in "
                  "first, then check in again.");
    EXPECT_EQ(stored(task.id).state, TaskState::Active);
  }

  // Any other failed push keeps the commit: the server may have taken it.
  Task task = add_task("Window");
  // No undo is expected in this part, and the error must come back word for word, without the
  // sentences about locks added above.
  EXPECT_CALL(*git, current_branch()).WillOnce(Return(task.branch));
  EXPECT_CALL(*git, commit_all("m")).WillOnce(Return(true));
  EXPECT_CALL(*git, push("origin", task.branch))
      .WillOnce(Return(CoreError::git("git push made no progress for 60 s and was stopped")));
  EXPECT_EQ(engine.checkin_task(task.id, "m").error(),
            CoreError::git("git push made no progress for 60 s and was stopped"));
}

TEST_F(EngineTest, ADuplicatePullRequestIsAdoptedOnlyWhenItIsTheTaskBranchsOpenOne) {
  const auto duplicate = CoreError::gitea_api(409, R"({"message":"pull request already exists"})");
  // One answer to creating a pull request, with what the search for an existing one returns and
  // what the check-in must make of both.
  struct Case {
    std::string name;
    CoreError created;
    // Three layers tell three things apart: whether the engine may search at all, whether the
    // search worked, and whether it found a pull request.
    std::optional<Result<std::optional<PullRequest>>> found; // none: not asked
    Result<std::uint64_t> outcome;
  };
  // The cases differ in whose error the caller sees. With no open pull request found, the refusal
  // to create one stands; when the search itself fails, its error is returned instead; a 404 is no
  // duplicate, so nothing is searched for.
  const Case cases[] = {
      {"adopted", duplicate,
       Result<std::optional<PullRequest>>(PullRequest{9, "open", false, "", "x"}),
       std::uint64_t{9}},
      {"none open", duplicate, Result<std::optional<PullRequest>>(std::optional<PullRequest>{}),
       duplicate},
      {"listing fails", duplicate, Result<std::optional<PullRequest>>(CoreError::auth("expired")),
       CoreError::auth("expired")},
      {"another refusal", CoreError::gitea_api(404, "no base"), std::nullopt,
       CoreError::gitea_api(404, "no base")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name of the case goes into the task name, so each round has a branch of its own and its
    // expectations cannot be met by the calls of another round.
    Task task = add_task("Door " + c.name);
    EXPECT_CALL(*git, current_branch()).WillOnce(Return(task.branch));
    EXPECT_CALL(*git, commit_all("m")).WillOnce(Return(false));
    EXPECT_CALL(*git, push("origin", task.branch)).WillOnce(Return(Result<void>()));
    EXPECT_CALL(*gitea, create_pull_request("acme", "game", task.branch, "main", _, _))
        .WillOnce(Return(c.created));
    if (c.found)
      EXPECT_CALL(*gitea, find_open_pull_request("acme", "game", task.branch, "main"))
          .WillOnce(Return(*c.found));
    auto result = engine.checkin_task(task.id, "m");
    // This must stop the test on a mismatch, because the lines after it read a value or an error
    // from both results and need them to be of the same kind.
    ASSERT_EQ(result.ok(), c.outcome.ok());
    if (result)
      EXPECT_EQ(*result, *c.outcome);
    else
      EXPECT_EQ(result.error(), c.outcome.error());
    // State and number change together: submitted with the number of the adopted pull request, or
    // still active with none.
    EXPECT_EQ(stored(task.id).state, result ? TaskState::Submitted : TaskState::Active);
    EXPECT_EQ(stored(task.id).pr_number, result ? std::optional(*result) : std::nullopt);
  }
}

// tasks.json cannot be written (a full disk) after the server did its part: the error says what
// the server holds now, and the same request, once saves work again, finds the step done and only
// records it.
TEST_F(EngineTest, AServerStepThatCouldNotBeSavedIsToldAndTheSameRequestFinishesIt) {
  Task task = add_task("Door", {"a.psd", "b.psd"});
  const std::string cannot_save =
      "could not save " + (dir_ / "tasks.json").string() + ": Is a directory (os error 21)";
  // Clears what blocks tasks.json so that saving works again, the way freeing disk space would.
  // The mocked server keeps what it has, which is what lets the repeated requests find their step
  // already done.
  const auto room_again = [this] { std::filesystem::remove_all(dir_ / "tasks.json"); };

  break_saves();
  EXPECT_CALL(*git, current_branch()).Times(2).WillRepeatedly(Return(task.branch));
  // The first check-in commits the work. The repeated one finds nothing left to commit and goes on
  // to push and to the pull request.
  EXPECT_CALL(*git, commit_all("m")).WillOnce(Return(true)).WillOnce(Return(false));
  EXPECT_CALL(*git, push("origin", task.branch)).Times(2).WillRepeatedly(Return(Result<void>()));
  const auto duplicate = CoreError::gitea_api(409, R"({"message":"pull request already exists"})");
  // Since the number could not be saved, the repeated check-in tries to create the pull request
  // again. The server answers that it exists, and the search below leads back to number 1.
  EXPECT_CALL(*gitea, create_pull_request("acme", "game", task.branch, "main", _, _))
      .WillOnce(Return(PullRequest{1, "open", false, "", "Door"}))
      .WillOnce(Return(duplicate));
  EXPECT_CALL(*gitea, find_open_pull_request("acme", "game", task.branch, "main"))
      .WillOnce(Return(std::optional<PullRequest>(PullRequest{1, "open", false, "", "Door"})));
  auto checkin = engine.checkin_task(task.id, "m");
  ASSERT_FALSE(checkin);
  EXPECT_EQ(checkin.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(checkin.error().display(),
            cannot_save + ". The branch " + task.branch +
                " was pushed and pull request #1 was opened; once the disk has room, the same "
                "check-in finishes it.");
  // The task must stay active in memory as on disk. If it were submitted here, the engine would
  // disagree with tasks.json after a restart.
  EXPECT_EQ(stored(task.id).state, TaskState::Active);
  room_again();
  auto again = engine.checkin_task(task.id, "m");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(stored(task.id).state, TaskState::Submitted);

  break_saves();
  // This list is shared by the release and the revert below: a.psd leaves it in the first, b.psd
  // in the second.
  auto served = serve_locks({lock_of("a.psd", "ann"), lock_of("b.psd", "ann")});
  // Expected once for two releases. The second finds that the server has no lock on a.psd any more
  // and just takes the path off the task.
  EXPECT_CALL(*lfs, unlock_id("id-a.psd", true)).WillOnce(gives_up(served));
  auto release = engine.release_files(task.id, {"a.psd"});
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().display(), cannot_save +
                                           ". The lock on a.psd was given up; once the disk has "
                                           "room, the same release finishes it.");
  // a.psd is still listed although its lock is gone. That is what allows the same release to be
  // sent again and to finish.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"a.psd", "b.psd"}));
  room_again();
  ASSERT_TRUE(engine.release_files(task.id, {"a.psd"}));
  EXPECT_EQ(stored(task.id).files, std::set<std::string>{"b.psd"});

  break_saves();
  // The repeated revert restores the file a second time, while the unlock below happens once.
  // Restoring again does no harm to a file that already matches the server.
  EXPECT_CALL(*git, restore_file_from_remote("main", "b.psd"))
      .Times(2)
      .WillRepeatedly(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock_id("id-b.psd", true)).WillOnce(gives_up(served));
  auto revert = engine.revert_files(task.id, {"b.psd"});
  ASSERT_FALSE(revert);
  EXPECT_EQ(revert.error().display(),
            cannot_save + ". b.psd was restored and its lock given up; once the disk has room, the "
                          "same revert finishes it.");
  EXPECT_EQ(stored(task.id).files, std::set<std::string>{"b.psd"});
  room_again();
  // The path is still the task's because the first revert was not recorded; otherwise this call
  // would be refused as a file that is not checked out.
  ASSERT_TRUE(engine.revert_files(task.id, {"b.psd"}));
  EXPECT_TRUE(stored(task.id).files.empty());
}

// --- release_files / revert_files ---------------------------------------------------------

TEST_F(EngineTest, ReleaseDropsThePathsGivenUpBeforeAFailure) {
  Task task = add_task("Door", {"a.psd", "b.psd", "c.psd"});
  auto served =
      serve_locks({lock_of("a.psd", "ann"), lock_of("b.psd", "ann"), lock_of("c.psd", "ann")});
  {
    InSequence order;
    // Forced, so that a file with changes is given up as it is; by id, so only the user's own.
    EXPECT_CALL(*lfs, unlock_id("id-a.psd", true)).WillOnce(gives_up(served));
    // The refusal at b.psd ends the release. The lock on c.psd is still served and would be given
    // up if the engine went on, but no unlock is expected for it here.
    EXPECT_CALL(*lfs, unlock_id("id-b.psd", true)).WillOnce(Return(CoreError::lfs("no lock")));
  }
  auto result = engine.release_files(task.id, {"a.psd", "b.psd", "c.psd"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::lfs("no lock"));
  // a.psd is gone from the task because its lock is gone. b.psd and c.psd stay, so the next
  // request can name exactly what is left.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"b.psd", "c.psd"}));

  // A newer expectation for the same lock takes the place of the one used up above, so this time
  // b.psd is given up.
  EXPECT_CALL(*lfs, unlock_id("id-b.psd", true)).WillOnce(gives_up(served));
  EXPECT_CALL(*lfs, unlock_id("id-c.psd", true)).WillOnce(gives_up(served));
  EXPECT_TRUE(engine.release_files(task.id, {"b.psd", "c.psd"}));
  EXPECT_TRUE(stored(task.id).files.empty());
}

TEST_F(EngineTest, ReleaseGivesUpOnlyLocksTheUserStillHolds) {
  // b.psd: broken by an administrator (or given up before a crash); c.psd: broken and taken by
  // someone else since; "Ann" is the user, as Gitea compares names.
  Task task = add_task("Door", {"a.psd", "b.psd", "c.psd", "d.psd"});
  // Compared with the task, b.psd is missing here and c.psd belongs to bo. The server's list
  // decides what is unlocked, not what the task recorded.
  auto served = serve_locks({lock_of("a.psd", "ann"), lock_of("c.psd", "bo"),
                             lock_of("d.psd", "Ann"), lock_of("e.psd", "ann")});
  // Once each, though a.psd is listed twice; e.psd is not the task's but the user's own.
  EXPECT_CALL(*lfs, unlock_id("id-a.psd", true)).WillOnce(gives_up(served));
  EXPECT_CALL(*lfs, unlock_id("id-d.psd", true)).WillOnce(gives_up(served));
  EXPECT_CALL(*lfs, unlock_id("id-e.psd", true)).WillOnce(gives_up(served));
  auto result =
      engine.release_files(task.id, {"a.psd", "b.psd", "c.psd", "a.psd", "d.psd", "e.psd"});
  ASSERT_TRUE(result) << result.error().display();
  // b.psd and c.psd leave the task too, though no lock was given up for them: the user no longer
  // holds either, so the task has nothing to keep.
  EXPECT_TRUE(stored(task.id).files.empty());
  // The lock of bo is the one left. An unlock by path with force could have broken it.
  EXPECT_EQ(*served, std::vector<Lock>{lock_of("c.psd", "bo")});
}

// A file another open task still lists leaves this task only: its lock is that task's too. The
// server cannot be asked about a path: nothing is reported given up.
TEST_F(EngineTest, ReleaseAndRevertKeepTheLockAnotherOpenTaskLists) {
  Task review = add_task("Review", {"h.psd"}, TaskState::Submitted, 4);
  Task task = add_task("Door", {"h.psd", "k.psd"});
  Task done = add_task("Done", {"k.psd"}, TaskState::Merged, 2);
  auto served = serve_locks({lock_of("h.psd", "ann"), lock_of("k.psd", "ann")});
  // The file is restored for this task, but no unlock is expected for id-h.psd: the submitted task
  // still relies on that lock.
  EXPECT_CALL(*git, restore_file_from_remote("main", "h.psd")).WillOnce(Return(Result<void>()));
  ASSERT_TRUE(engine.revert_files(task.id, {"h.psd"}));
  // A merged task's listing is no claim on the lock.
  EXPECT_CALL(*lfs, unlock_id("id-k.psd", true)).WillOnce(gives_up(served));
  ASSERT_TRUE(engine.release_files(task.id, {"k.psd"}));
  EXPECT_TRUE(stored(task.id).files.empty());
  EXPECT_EQ(*served, std::vector<Lock>{lock_of("h.psd", "ann")});
  EXPECT_EQ(stored(review.id).files, std::set<std::string>{"h.psd"});

  Task other = add_task("Other", {"m.psd"});
  // This is the mocked question to the server about a single path, not the helper of the same name
  // that builds a lock from a path and an owner.
  EXPECT_CALL(*lfs, lock_of("m.psd")).WillOnce(Return(CoreError::lfs("Connection refused")));
  auto failed = engine.release_files(other.id, {"m.psd"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::lfs("Connection refused"));
  // Not knowing who holds the lock is no reason to drop the path. It stays listed, so the release
  // can be tried again.
  EXPECT_EQ(stored(other.id).files, std::set<std::string>{"m.psd"});
  (void)done;
}

// An older build recorded paths unchecked: "./y.psd" for the lock git-lfs named "y.psd". Such a
// task must still give them up, or it holds its locks, and blocks new tasks, for ever.
TEST_F(EngineTest, ReleaseAndRevertTakeAPathAnOlderBuildRecorded) {
  Task task = add_task("Door", {"./y.psd", "a//b.psd", "c.psd"});
  // The server knows the locks under the tidy names. "./y.psd" has to lead to y.psd and "a//b.psd"
  // to a/b.psd before a lock can be found for them.
  auto served = serve_locks({lock_of("y.psd", "ann"), lock_of("a/b.psd", "ann")});
  EXPECT_CALL(*lfs, unlock_id("id-y.psd", true)).WillOnce(gives_up(served));
  // The path is accepted because the task records exactly this spelling; the unlock then uses the
  // tidy form.
  ASSERT_TRUE(engine.release_files(task.id, {"./y.psd"}));
  EXPECT_CALL(*git, restore_file_from_remote("main", "a/b.psd")).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock_id("id-a/b.psd", true)).WillOnce(gives_up(served));
  ASSERT_TRUE(engine.revert_files(task.id, {"a//b.psd"}));
  EXPECT_EQ(stored(task.id).files, std::set<std::string>{"c.psd"});

  // The form check still holds for a path the task does not record.
  auto refused = engine.release_files(task.id, {"./c.psd"});
  // c.psd is recorded, but "./c.psd" is a different spelling that the task does not have, so it
  // gets no exception and is refused as malformed.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status(), 400);
}

TEST_F(EngineTest, ReleaseOfNoPathsRunsNothing) {
  Task task = add_task("Door", {"a.psd"});
  // Strict mocks: the lock listing is not needed, so a server that is down fails nothing.
  ASSERT_TRUE(engine.release_files(task.id, {}));
  // An empty request means no files, not all of them: the task keeps what it has.
  EXPECT_EQ(stored(task.id).files, task.files);
}

// The first path is the task's own and could be reverted. The request is refused as a whole,
// because restoring a.psd would already have thrown away its changes by the time the second path
// was looked at.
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
  // As with release, an empty list must not be taken to mean the whole task, which here would
  // discard the user's work.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"a.psd"}));
}

TEST_F(EngineTest, RevertRestoresEveryPathButUnlocksOnlyOurOwnLocks) {
  // One path for each state its lock can be in: held by the user, held by nobody, and taken by
  // someone else.
  Task task = add_task("Door", {"mine.psd", "free.psd", "taken.psd"});
  auto served = serve_locks({lock_of("mine.psd", "ann"), lock_of("taken.psd", "bo")});
  {
    // The file is restored before its lock is given up, so the user still holds the lock while the
    // copy is being put back.
    InSequence order;
    EXPECT_CALL(*git, restore_file_from_remote("main", "mine.psd"))
        .WillOnce(Return(Result<void>()));
    EXPECT_CALL(*lfs, unlock_id("id-mine.psd", true)).WillOnce(gives_up(served));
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
  // All three paths leave the task, including the two for which there was no lock of the user's to
  // give up.
  EXPECT_TRUE(stored(task.id).files.empty());
  auto lines = log.events();
  // Each restore, and each path whose lock was not the user's to give up.
  ASSERT_EQ(lines.size(), 7u);
  // The first entry is the restore of mine.psd, whose unlock adds no entry of its own, so index 1
  // is the restore of free.psd. The seven entries are four restores plus three paths without a
  // lock to give up: free.psd, taken.psd and the second mine.psd.
  EXPECT_EQ(lines[1].message, "revert to remote + unlock");
  // The fields are compared as a list of pairs, so their order counts: the repository comes before
  // the path.
  EXPECT_EQ(lines[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                 {"repo", "acme/game"}, {"path", "free.psd"}}));
}

TEST_F(EngineTest, RevertDropsThePathsRevertedBeforeAFailure) {
  Task task = add_task("Door", {"a.psd", "b.psd", "c.psd"});
  auto served = serve_locks({lock_of("a.psd", "ann"), lock_of("b.psd", "ann")});
  EXPECT_CALL(*git, restore_file_from_remote("main", "a.psd")).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock_id("id-a.psd", true)).WillOnce(gives_up(served));
  EXPECT_CALL(*git, restore_file_from_remote("main", "b.psd")).WillOnce(Return(Result<void>()));
  // b.psd is restored by now but its lock is still held, so the path must stay with the task.
  // c.psd comes after the failure and is neither restored nor unlocked.
  EXPECT_CALL(*lfs, unlock_id("id-b.psd", true)).WillOnce(Return(CoreError::lfs("server down")));
  auto result = engine.revert_files(task.id, {"a.psd", "b.psd", "c.psd"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::lfs("server down"));
  // Reverting b.psd and c.psd again is possible from here, since both are still listed.
  EXPECT_EQ(stored(task.id).files, (std::set<std::string>{"b.psd", "c.psd"}));
}

} // namespace
} // namespace brindle::test
