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
  engine.register_repo({"acme/art", "main", art_lfs, git});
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

TEST_F(EngineTest, AMergedPullRequestReleasesTheTasksLocksAndMarksItMerged) {
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{}))
      .WillOnce(Return(Locks{lock_of("n.psd", "bo")}));
  (void)engine.sync_changes(); // the first snapshot

  Task merged = add_task("Door", {"a.psd", "b.psd"}, TaskState::Submitted, 7);
  Task open = add_task("Window", {"w.psd"}, TaskState::Submitted, 8);
  // Never asked: submitted without a pull request, active with one.
  add_task("Odd", {}, TaskState::Submitted);
  add_task("Odder", {}, TaskState::Active, 9);
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(PullRequest{7, "closed", true, "", "Door"}));
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 8))
      .WillOnce(Return(PullRequest{8, "open", false, "", "Window"}));
  {
    InSequence order;
    // A lock that cannot be given up does not keep the task open.
    EXPECT_CALL(*lfs, unlock("a.psd", false)).WillOnce(Return(CoreError::lfs("no such lock")));
    EXPECT_CALL(*lfs, unlock("b.psd", false)).WillOnce(Return(Result<void>()));
  }

  auto pass = engine.sync_changes();
  EXPECT_TRUE(pass.failures.empty());
  EXPECT_EQ(pass.events, (std::vector<Event>{event::LockAcquired{"acme/game", "n.psd", "bo"},
                                             event::PrMerged{"acme/game", merged.id, 7},
                                             event::TaskUpdated{merged.id}}));
  EXPECT_EQ(stored(merged.id).state, TaskState::Merged);
  EXPECT_EQ(stored(merged.id).files, merged.files);
  EXPECT_EQ(stored(open.id).state, TaskState::Submitted);
}

TEST_F(EngineTest, ATaskThatCannotBeCheckedStopsNoOther) {
  Task unreadable = add_task("Door", {}, TaskState::Submitted, 1);
  Task unregistered = add_task("Gone", {}, TaskState::Submitted, 2, "acme/gone");
  Task unsplittable = add_task("Bad", {}, TaskState::Submitted, 3, "nameonly");
  Task merged = add_task("Fine", {"f.psd"}, TaskState::Submitted, 4);

  EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(Locks{}));
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 1))
      .WillOnce(Return(CoreError::auth("not signed in")));
  EXPECT_CALL(*gitea, get_pull_request("acme", "gone", 2))
      .WillOnce(Return(PullRequest{2, "closed", true, "", "Gone"}));
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 4))
      .WillOnce(Return(PullRequest{4, "closed", true, "", "Fine"}));
  EXPECT_CALL(*lfs, unlock("f.psd", false)).WillOnce(Return(Result<void>()));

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

TEST_F(EngineTest, LocksAMergedTaskStillHoldsAreReleasedOnEveryPassUntilGone) {
  add_task("Door", {"a.psd", "b.psd", "c.psd"}, TaskState::Merged, 7);
  // Only the user's own locks on the merged task's files: not b.psd, which someone took since,
  // nor x.psd, which belongs to no merged task.
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(
          Return(Locks{lock_of("a.psd", "ann"), lock_of("b.psd", "bo"), lock_of("x.psd", "ann")}))
      .WillOnce(Return(Locks{lock_of("a.psd", "ann")}))
      .WillOnce(Return(Locks{}));
  EXPECT_CALL(*lfs, unlock("a.psd", false))
      .WillOnce(Return(CoreError::lfs("server refused")))
      .WillOnce(Return(Result<void>()));
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_TRUE(engine.sync_changes().failures.empty());
}

TEST_F(EngineTest, ClosingAMergedTaskLeavesTheLocksOfOpenTasks) {
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(Locks{lock_of("a.psd", "ann"), lock_of("b.psd", "ann")}));
  Task door = add_task("Door", {"a.psd", "b.psd"}, TaskState::Submitted, 7);
  // Checked out again while Door waited for its review: the lock was already the user's.
  add_task("Window", {"a.psd"}, TaskState::Active);
  EXPECT_CALL(*gitea, get_pull_request("acme", "game", 7))
      .WillOnce(Return(PullRequest{7, "closed", true, "", "Door"}));
  EXPECT_CALL(*lfs, unlock("b.psd", false)).WillOnce(Return(Result<void>()));

  (void)engine.sync_changes();
  EXPECT_EQ(stored(door.id).state, TaskState::Merged);
}

// The pass's steps with a check-out falling between them: the check-out finds a.psd locked by
// the user (a merged task's lock not given up yet) and records it for a new task.
TEST_F(EngineTest, ACheckOutBetweenTheStepsOfAPassKeepsItsLock) {
  enum class When { BeforeApply, BeforeRelease };
  for (When when : {When::BeforeApply, When::BeforeRelease}) {
    SCOPED_TRACE(when == When::BeforeApply ? "before the apply" : "before the release");
    Engine e("ann", gitea, TaskStore(dir_.path() / "tasks.json"));
    e.register_repo({"acme/game", "main", lfs, git});
    Task door = new_task("ann", "acme/game", "Door");
    door.files = {"a.psd", "b.psd"};
    door.state = TaskState::Merged;
    (void)e.store().put_task(door);
    auto check_out = [&] {
      Task window = new_task("ann", "acme/game", "Window");
      window.files = {"a.psd"};
      (void)e.store().put_task(window);
    };

    EXPECT_CALL(*lfs, list_locks())
        .WillOnce(Return(Locks{lock_of("a.psd", "ann"), lock_of("b.psd", "ann")}));
    SyncReading reading = read_server(e.plan_sync());
    if (when == When::BeforeApply)
      check_out();
    SyncApplied applied = e.apply_sync(std::move(reading));
    EXPECT_EQ(applied.releases.size(), when == When::BeforeApply ? 1u : 2u);
    if (when == When::BeforeRelease)
      check_out();
    EXPECT_CALL(*lfs, unlock("b.psd", false)).WillOnce(Return(Result<void>()));
    for (const auto& release : applied.releases)
      e.release_merged_lock(release);
    ::testing::Mock::VerifyAndClearExpectations(lfs.get());
  }
}

TEST_F(EngineTest, ReRegisteringARepositoryKeepsItsSnapshot) {
  EXPECT_CALL(*lfs, list_locks()).WillOnce(Return(Locks{lock_of("a.psd", "ann")}));
  (void)engine.sync_changes();
  auto new_lfs = std::make_shared<StrictMock<MockLfs>>();
  engine.register_repo({"acme/game", "main", new_lfs, git});
  EXPECT_CALL(*new_lfs, list_locks()).WillOnce(Return(Locks{lock_of("a.psd", "ann")}));
  EXPECT_TRUE(engine.sync_changes().events.empty());
}

} // namespace
} // namespace brindle::test
