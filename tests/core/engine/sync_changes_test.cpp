#include "engine_fixture.hpp"

#include <map>

namespace brindle::test {
namespace {

using ::testing::InSequence;
using ::testing::Return;

using Locks = std::vector<Lock>;

TEST_F(EngineTest, LockEventsCompareEachPassWithThePrevious) {
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{lock_of("a.psd", "ann"), lock_of("b.psd", "bo")}))
      // a.psd moved from ann to bo, c.psd is new, b.psd was unlocked and locked again by bo
      // (a new id, the same pair).
      .WillOnce(Return(Locks{lock_of("a.psd", "bo"), lock_of("c.psd", "ann"),
                             Lock{"other-id", "b.psd", "bo", std::nullopt}}))
      .WillOnce(Return(Locks{}));

  auto first = engine.sync_changes();
  EXPECT_TRUE(first.events.empty());
  EXPECT_TRUE(first.failures.empty());

  EXPECT_EQ(engine.sync_changes().events,
            (std::vector<Event>{event::LockAcquired{"acme/game", "a.psd", "bo"},
                                event::LockAcquired{"acme/game", "c.psd", "ann"},
                                event::LockReleased{"acme/game", "a.psd", "ann"}}));
  EXPECT_EQ(engine.sync_changes().events,
            (std::vector<Event>{event::LockReleased{"acme/game", "a.psd", "bo"},
                                event::LockReleased{"acme/game", "b.psd", "bo"},
                                event::LockReleased{"acme/game", "c.psd", "ann"}}));
}

TEST_F(EngineTest, ARepositoryThatCannotBeListedKeepsItsSnapshotAndStopsNoOther) {
  auto art_lfs = std::make_shared<StrictMock<MockLfs>>();
  auto art_git = std::make_shared<StrictMock<MockGit>>();
  healthy_copy(*art_git, std::string(test_server) + "/acme/art.git");
  lfs_of(*art_lfs, std::string(test_server) + "/acme/art.git");
  engine.register_repo({"acme/art", "main", art_lfs, art_git});
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{lock_of("a.psd", "ann")}))
      .WillOnce(Return(CoreError::lfs("server down")))
      .WillOnce(Return(Locks{}));
  EXPECT_CALL(*art_lfs, list_locks())
      .WillOnce(Return(Locks{}))
      .WillOnce(Return(Locks{lock_of("x.png", "bo")}))
      .WillOnce(Return(Locks{lock_of("x.png", "bo")}));

  (void)engine.sync_changes();
  auto second = engine.sync_changes();
  EXPECT_EQ(second.events, (std::vector<Event>{event::LockAcquired{"acme/art", "x.png", "bo"}}));
  ASSERT_EQ(second.failures.size(), 1u);
  EXPECT_EQ(second.failures[0].repo, "acme/game");
  EXPECT_EQ(second.failures[0].error, CoreError::lfs("server down"));

  // The release that happened while acme/game could not be listed is reported once it can.
  EXPECT_EQ(engine.sync_changes().events,
            (std::vector<Event>{event::LockReleased{"acme/game", "a.psd", "ann"}}));
}

// A clone of another repository: its locks are not this project's, and no lock is given up there.
TEST_F(EngineTest, APassLeavesACloneOfAnotherRepositoryAlone) {
  auto other_git = std::make_shared<StrictMock<MockGit>>();
  auto other_lfs = std::make_shared<StrictMock<MockLfs>>();
  healthy_copy(*other_git, "https://gitea.test/bob/other.git");
  lfs_of(*other_lfs, "https://gitea.test/bob/other.git");
  engine.register_repo({"acme/art", "main", other_lfs, other_git});
  EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(Locks{lock_of("a.psd", "ann")}));
  // Strict mocks: acme/art's locks are never listed, and a.psd there never unlocked.
  auto pass = engine.sync_changes();
  EXPECT_TRUE(pass.failures.empty());
  engine.release_merged_lock({"acme/art", "a.psd"});
}

TEST_F(EngineTest, AMergedPullRequestReleasesTheTasksLocksAndMarksItMerged) {
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{}))
      // "Ann" is the user: Gitea compares names without regard to case.
      .WillOnce(
          Return(Locks{lock_of("a.psd", "ann"), lock_of("b.psd", "Ann"), lock_of("n.psd", "bo")}));
  (void)engine.sync_changes(); // the first snapshot

  Task merged = add_task("Door", {"a.psd", "b.psd", "c.psd"}, TaskState::Submitted, 7);
  Task open = add_task("Window", {"w.psd"}, TaskState::Submitted, 8);
  // Never asked: submitted without a pull request, active with one.
  add_task("Odd", {}, TaskState::Submitted);
  add_task("Odder", {}, TaskState::Active, 9);
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(PullRequest{7, "closed", true, "", "Door"}));
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 8))
      .WillOnce(Return(PullRequest{8, "open", false, "", "Window"}));
  // c.psd has no lock to give up. A lock that cannot be given up does not keep the task open.
  EXPECT_CALL(*lfs, unlock_id("id-a.psd", false)).WillOnce(Return(CoreError::lfs("refused")));
  EXPECT_CALL(*lfs, unlock_id("id-b.psd", false)).WillOnce(Return(Result<void>()));

  auto pass = engine.sync_changes();
  EXPECT_TRUE(pass.failures.empty());
  EXPECT_EQ(pass.events, (std::vector<Event>{event::LockAcquired{"acme/game", "a.psd", "ann"},
                                             event::LockAcquired{"acme/game", "b.psd", "Ann"},
                                             event::LockAcquired{"acme/game", "n.psd", "bo"},
                                             event::PrMerged{"acme/game", merged.id, 7},
                                             event::TaskUpdated{merged.id}}));
  EXPECT_EQ(stored(merged.id).state, TaskState::Merged);
  EXPECT_EQ(stored(merged.id).files, merged.files);
  EXPECT_EQ(stored(open.id).state, TaskState::Submitted);
  // Recorded until a listing shows them gone.
  EXPECT_EQ(engine.store().pending_releases(),
            (std::vector<PendingRelease>{{merged.id, "acme/game", "a.psd", "id-a.psd"},
                                         {merged.id, "acme/game", "b.psd", "id-b.psd"}}));
}

// A listing served in pages misses a lock that moved onto a page already read: what the pass
// concludes from an absence waits for the server's answer about that path.
TEST_F(EngineTest, ALockMissingFromTheListingCountsOnlyOnTheServersWordAboutItsPath) {
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{lock_of("a.psd", "ann"), lock_of("n.psd", "bo"),
                             lock_of("u.psd", "bo"), lock_of("w.psd", "ann")}))
      // Every lock missed by the listing but w.psd's.
      .WillOnce(Return(Locks{lock_of("w.psd", "ann")}));
  (void)engine.sync_changes();

  Task merged = add_task("Door", {"a.psd"}, TaskState::Submitted, 7);
  Task active = add_task("Window", {"w.psd", "f.psd", "g.psd"});
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(PullRequest{7, "closed", true, "", "Door"}));
  EXPECT_CALL(*lfs, lock_of("a.psd")).WillOnce(Return(std::optional{lock_of("a.psd", "ann")}));
  EXPECT_CALL(*lfs, lock_of("n.psd")).WillOnce(Return(std::optional{lock_of("n.psd", "bo")}));
  EXPECT_CALL(*lfs, lock_of("u.psd")).WillOnce(Return(CoreError::lfs("timed out")));
  // f.psd is free (by the fixture's answer): taken again for the active task; bo holds g.psd.
  EXPECT_CALL(*lfs, lock_of("g.psd")).WillOnce(Return(std::optional{lock_of("g.psd", "bo")}));
  EXPECT_CALL(*lfs, unlock_id("id-a.psd", false)).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, lock("f.psd")).WillOnce(Return(RawLock{"id-f", "f.psd", {"ann"}, {}}));

  auto pass = engine.sync_changes();
  EXPECT_TRUE(pass.failures.empty());
  // Nothing released: a.psd and n.psd are still held, u.psd is unknown.
  EXPECT_EQ(pass.events, (std::vector<Event>{event::LockAcquired{"acme/game", "g.psd", "bo"},
                                             event::PrMerged{"acme/game", merged.id, 7},
                                             event::TaskUpdated{merged.id}}));
  EXPECT_EQ(engine.store().pending_releases(),
            (std::vector<PendingRelease>{{merged.id, "acme/game", "a.psd", "id-a.psd"}}));
  EXPECT_EQ(engine.server_view().locks.at("acme/game"),
            (std::unordered_map<std::string, std::string>{{"a.psd", "ann"},
                                                          {"n.psd", "bo"},
                                                          {"u.psd", "bo"},
                                                          {"w.psd", "ann"},
                                                          {"g.psd", "bo"},
                                                          {"f.psd", "ann"}}));
  EXPECT_EQ(stored(active.id).files, active.files);
}

// The fault this guards against: a lock the user took on a merged task's file after the merge
// (by hand, or for a task on a second PC) was given up by the next pass, silently.
TEST_F(EngineTest, OnlyTheLocksTheTaskHeldAtItsMergeAreEverGivenUp) {
  Task door = add_task("Door", {"a.psd", "b.psd", "c.psd", "d.psd"}, TaskState::Submitted, 7);
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(PullRequest{7, "closed", true, "", "Door", "2025-01-05T14:00:00+01:00"}));
  auto at = [](std::string path, std::string id, std::string time) {
    return Lock{std::move(id), std::move(path), "ann", std::move(time)};
  };
  EXPECT_CALL(*lfs, list_locks())
      // c.psd was taken again after the merge (13:00 UTC) and before this pass saw it. d.psd was
      // taken within the second of the merge: the server's times go by seconds, and only the
      // task's own lock can be there then (one taken again needs the task's given up first).
      .WillOnce(Return(Locks{
          at("a.psd", "1", "2025-01-05T12:00:00Z"), at("b.psd", "2", "2025-01-05T12:00:00Z"),
          at("c.psd", "3", "2025-01-05T13:00:05Z"), at("d.psd", "5", "2025-01-05T13:00:00Z")}))
      // b.psd was given up and taken again: another lock, which the pass must leave alone.
      .WillOnce(Return(Locks{at("a.psd", "1", "2025-01-05T12:00:00Z"),
                             at("b.psd", "4", "2025-01-05T13:05:00Z"),
                             at("c.psd", "3", "2025-01-05T13:00:05Z")}))
      .WillRepeatedly(Return(Locks{at("b.psd", "4", "2025-01-05T13:05:00Z"),
                                   at("c.psd", "3", "2025-01-05T13:00:05Z")}));
  EXPECT_CALL(*lfs, unlock_id("1", false))
      .WillOnce(Return(CoreError::lfs("server refused")))
      .WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock_id("2", false)).WillOnce(Return(Result<void>()));
  EXPECT_CALL(*lfs, unlock_id("5", false)).WillOnce(Return(Result<void>()));

  for (int pass = 0; pass < 4; ++pass)
    EXPECT_TRUE(engine.sync_changes().failures.empty()) << pass;
  EXPECT_EQ(stored(door.id).state, TaskState::Merged);
  EXPECT_TRUE(engine.store().pending_releases().empty());
}

// A merged pull request is acted on only with the locks in view: a pass whose listing failed
// leaves it to the next, instead of closing the task without knowing which locks it held.
TEST_F(EngineTest, AMergeWaitsForAPassThatCanListTheLocks) {
  Task door = add_task("Door", {"a.psd"}, TaskState::Submitted, 7);
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .Times(2)
      .WillRepeatedly(Return(PullRequest{7, "closed", true, "", "Door"}));
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(CoreError::lfs("Error while retrieving locks: 503")))
      .WillOnce(Return(Locks{lock_of("a.psd", "ann")}));
  auto failed = engine.sync_changes();
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_TRUE(failed.events.empty());
  EXPECT_EQ(stored(door.id).state, TaskState::Submitted);

  EXPECT_CALL(*lfs, unlock_id("id-a.psd", false)).WillOnce(Return(Result<void>()));
  auto next = engine.sync_changes();
  EXPECT_TRUE(next.failures.empty());
  EXPECT_EQ(next.events, (std::vector<Event>{event::PrMerged{"acme/game", door.id, 7},
                                             event::TaskUpdated{door.id}}));
}

// What an older build's tasks.json leaves: merged tasks without a record of their locks. The
// user's lock on such a file counts as the task's only when the server took it before it merged
// the pull request: server times with server times, whatever the PC's clock said when the task
// was last changed (an hour behind the server's here). A pass that cannot read the merge's time
// gives up nothing and settles nothing.
TEST_F(EngineTest, AMergedTaskFromAnOlderFileReleasesOnlyLocksOlderThanItsMerge) {
  Task door = new_task("ann", "acme/game", "Door");
  door.files = {"./a.psd", "b.psd", "c.psd"};
  door.state = TaskState::Merged;
  door.pr_number = 7;
  door.updated_at = *parse_rfc3339("2025-01-05T12:00:00Z");
  engine = Engine("ann", gitea,
                  parse_task_store(dir_.path() / "tasks.json",
                                   "{\"tasks\": [" + serialize_task(door) + "], \"active\": {}}")
                      .value(),
                  test_server);
  engine.register_repo({"acme/game", "main", lfs, git});
  ASSERT_EQ(engine.store().pending_releases().size(), 3u);

  const Locks before{{"1", "a.psd", "Ann", "2025-01-05T12:30:00Z"},
                     {"2", "b.psd", "ann", "2025-01-05T13:30:00Z"},
                     {"3", "c.psd", "bo", "2025-01-05T12:00:00Z"}};
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(before))
      .WillOnce(Return(before))
      .WillOnce(Return(Locks{{"2", "b.psd", "ann", "2025-01-05T13:30:00Z"},
                             {"3", "c.psd", "bo", "2025-01-05T12:00:00Z"}}));
  PullRequest merged{7, "closed", true, "", "Door", "2025-01-05T13:00:00Z"};
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(CoreError::http("server away")))
      .WillOnce(Return(merged))
      .WillOnce(Return(merged));
  (void)engine.sync_changes();
  EXPECT_EQ(engine.store().pending_releases().size(), 3u);

  EXPECT_CALL(*lfs, unlock_id("1", false)).WillOnce(Return(Result<void>()));
  (void)engine.sync_changes();
  (void)engine.sync_changes();
  EXPECT_TRUE(engine.store().pending_releases().empty());
}

// A merged task gives up its locks only once the server's base branch has the commit it last
// pushed. Without it the locks stay and the task says so; while that cannot be told, the merge
// waits, the task still Submitted.
TEST_F(EngineTest, AMergeGivesUpLocksOnlyWithTheTasksLastPushedCommit) {
  struct Case {
    const char* name;
    Result<bool> base_has_it;
    TaskState state;
    bool unmerged_work;
    bool released;
  };
  const Case cases[] = {
      {"on the base", true, TaskState::Merged, false, true},
      {"left out", false, TaskState::Merged, true, false},
      {"unknown", CoreError::git("fatal: unable to access"), TaskState::Submitted, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task door = add_task(c.name, {"a.psd"}, TaskState::Submitted, 7);
    door.pushed_commit = "0a1b2c";
    ASSERT_TRUE(engine.store().put_task(door));
    EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(Locks{lock_of("a.psd", "ann")}));
    EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
        .WillOnce(Return(PullRequest{7, "closed", true, "", "Door", "2025-01-05T13:00:00Z"}));
    EXPECT_CALL(*git, server_branch_contains("main", "0a1b2c")).WillOnce(Return(c.base_has_it));
    if (c.released)
      EXPECT_CALL(*lfs, unlock_id("id-a.psd", false)).WillOnce(Return(Result<void>()));
    auto pass = engine.sync_changes();
    EXPECT_EQ(stored(door.id).state, c.state);
    EXPECT_EQ(stored(door.id).unmerged_work, c.unmerged_work);
    EXPECT_EQ(stored(door.id).files, std::set<std::string>{"a.psd"});
    if (c.unmerged_work) {
      EXPECT_EQ(pass.events,
                (std::vector<Event>{event::WorkNotMerged{"acme/game", door.id, 7, "0a1b2c"},
                                    event::TaskUpdated{door.id}}));
      EXPECT_TRUE(engine.store().pending_releases().empty());
    }
    // Only an answer that could not be had is a failure of the pass.
    EXPECT_EQ(pass.failures.size(), c.base_has_it.ok() ? 0u : 1u);
    ::testing::Mock::VerifyAndClearExpectations(lfs.get());
    lfs_of(*lfs, std::string(test_server) + "/acme/game.git");
    (void)engine.store().remove_task_files(door.id, {"a.psd"});
    Task settled = stored(door.id);
    settled.state = TaskState::Merged;
    ASSERT_TRUE(engine.store().put_task(settled));
  }
}

TEST_F(EngineTest, ATaskThatCannotBeCheckedStopsNoOther) {
  Task unreadable = add_task("Door", {}, TaskState::Submitted, 1);
  Task unregistered = add_task("Gone", {}, TaskState::Submitted, 2, "acme/gone");
  Task unsplittable = add_task("Bad", {}, TaskState::Submitted, 3, "nameonly");
  Task merged = add_task("Fine", {"f.psd"}, TaskState::Submitted, 4);

  EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(Locks{lock_of("f.psd", "ann")}));
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 1))
      .WillOnce(Return(CoreError::auth("not signed in")));
  EXPECT_CALL(*gitea, get_pull_request("acme", "gone", 2))
      .WillOnce(Return(PullRequest{2, "closed", true, "", "Gone"}));
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 4))
      .WillOnce(Return(PullRequest{4, "closed", true, "", "Fine"}));
  EXPECT_CALL(*lfs, unlock_id("id-f.psd", false)).WillOnce(Return(Result<void>()));

  auto pass = engine.sync_changes();
  EXPECT_EQ(pass.events, (std::vector<Event>{event::PrMerged{"acme/game", merged.id, 4},
                                             event::TaskUpdated{merged.id}}));
  std::map<Uuid, std::string> failures;
  for (const auto& failure : pass.failures)
    failures[failure.task_id.value()] = failure.error.display();
  EXPECT_EQ(failures,
            (std::map<Uuid, std::string>{
                {unreadable.id, "authentication failed: not signed in"},
                {unregistered.id, "not found: repo acme/gone"},
                {unsplittable.id, "config error: invalid repo 'nameonly', expected owner/name"}}));
  EXPECT_EQ(stored(unregistered.id).state, TaskState::Submitted);
  EXPECT_EQ(stored(merged.id).state, TaskState::Merged);
}

TEST_F(EngineTest, AMergedTaskWhoseCloseCannotBeSavedKeepsItsLocks) {
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{}))
      .WillRepeatedly(Return(Locks{lock_of("a.psd", "ann")}));
  (void)engine.sync_changes(); // the first snapshot

  Task task = add_task("Door", {"a.psd"}, TaskState::Submitted, 7);
  break_saves();
  // Asked on every pass until the close can be written; nothing is given up meanwhile (strict
  // mocks: no unlock).
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .Times(2)
      .WillRepeatedly(Return(PullRequest{7, "closed", true, "", "Door"}));

  for (int pass = 0; pass < 2; ++pass) {
    auto outcome = engine.sync_changes();
    EXPECT_TRUE(std::ranges::none_of(
        outcome.events, [](const Event& e) { return std::holds_alternative<event::PrMerged>(e); }));
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].task_id, task.id);
    EXPECT_EQ(outcome.failures[0].error.kind(), CoreError::Kind::Io);
    EXPECT_EQ(stored(task.id).state, TaskState::Submitted);
  }
}

TEST_F(EngineTest, ClosingAMergedTaskLeavesTheLocksOfOpenTasks) {
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{lock_of("a.psd", "ann"), lock_of("b.psd", "ann")}));
  Task door = add_task("Door", {"a.psd", "b.psd"}, TaskState::Submitted, 7);
  // Checked out again while Door waited for its review: the lock was already the user's.
  add_task("Window", {"a.psd"}, TaskState::Active);
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(PullRequest{7, "closed", true, "", "Door"}));
  EXPECT_CALL(*lfs, unlock_id("id-b.psd", false)).WillOnce(Return(Result<void>()));

  (void)engine.sync_changes();
  EXPECT_EQ(stored(door.id).state, TaskState::Merged);
}

// The pass's steps with a check-out falling between them: the check-out finds a.psd locked by
// the user (the lock of a task whose merge the pass is about to see) and records it for a new task.
TEST_F(EngineTest, ACheckOutBetweenTheStepsOfAPassKeepsItsLock) {
  enum class When { BeforeApply, BeforeRelease };
  for (When when : {When::BeforeApply, When::BeforeRelease}) {
    SCOPED_TRACE(when == When::BeforeApply ? "before the apply" : "before the release");
    Engine e("ann", gitea, TaskStore(dir_.path() / "tasks.json"), test_server);
    e.register_repo({"acme/game", "main", lfs, git});
    Task door = new_task("ann", "acme/game", "Door");
    door.files = {"a.psd", "b.psd"};
    door.state = TaskState::Submitted;
    door.pr_number = 7;
    ASSERT_TRUE(e.store().put_task(door));
    auto check_out = [&] {
      Task window = new_task("ann", "acme/game", "Window");
      window.files = {"a.psd"};
      ASSERT_TRUE(e.store().put_task(window));
    };

    EXPECT_CALL(*lfs, list_locks())
        .WillOnce(Return(Locks{lock_of("a.psd", "ann"), lock_of("b.psd", "ann")}));
    EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
        .WillOnce(Return(PullRequest{7, "closed", true, "", "Door"}));
    SyncReading reading = read_server(e.plan_sync());
    if (when == When::BeforeApply)
      check_out();
    SyncApplied applied = e.apply_sync(std::move(reading));
    EXPECT_EQ(applied.releases.size(), when == When::BeforeApply ? 1u : 2u);
    if (when == When::BeforeRelease)
      check_out();
    EXPECT_CALL(*lfs, unlock_id("id-b.psd", false)).WillOnce(Return(Result<void>()));
    for (const auto& release : applied.releases)
      e.release_merged_lock(release);
    ::testing::Mock::VerifyAndClearExpectations(lfs.get());
    lfs_of(*lfs, std::string(test_server) + "/acme/game.git");
  }
}

TEST_F(EngineTest, ReRegisteringARepositoryKeepsItsSnapshot) {
  EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(Locks{lock_of("a.psd", "ann")}));
  (void)engine.sync_changes();
  auto new_lfs = std::make_shared<StrictMock<MockLfs>>();
  lfs_of(*new_lfs, std::string(test_server) + "/acme/game.git");
  engine.register_repo({"acme/game", "main", new_lfs, git});
  EXPECT_CALL(*new_lfs, list_locks()).WillOnce(Return(Locks{lock_of("a.psd", "ann")}));
  EXPECT_TRUE(engine.sync_changes().events.empty());
}

} // namespace
} // namespace brindle::test
