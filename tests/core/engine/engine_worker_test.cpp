/*
 * Drives an engine through an EngineWorker and checks the handover between threads: operations
 * submitted or called by the test, passes made by a spawned poller, and the publish callback. Each
 * test moves the fixture's engine into the worker, so from then on it is reached through submit or
 * call, while the mocks stay reachable through the fixture's shared pointers. Expectations on the
 * mocks are set before the poller starts. Promises and futures carry results back, so the tests
 * wait for events and not for a guessed time.
 */
#include "core/engine/engine_worker.hpp"

#include "engine_fixture.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Return;

TEST_F(EngineTest, WorkerRunsSubmittedOperationsAndSkipsAbandonedOnes) {
  auto worker = std::make_shared<EngineWorker>(std::move(engine));

  std::promise<std::vector<Task>> listed;
  worker->submit([](Engine& e) { return e.list_tasks(); },
                 [&](std::vector<Task> tasks) { listed.set_value(std::move(tasks)); });
  EXPECT_TRUE(listed.get_future().get().empty());

  // A request that went away before its turn: its operation never touches the engine.
  auto gone = make_abandon_flag();
  // Set before submit, so the job is already abandoned when its turn comes and the outcome does
  // not depend on timing.
  gone->store(true);
  std::promise<void> skipped;
  bool ran = false;
  // The last callback runs in place of the operation; waiting for it also makes the plain bool
  // `ran` fit to read here.
  worker->submit([&](Engine&) { ran = true; }, [] {}, gone, [&] { skipped.set_value(); });
  skipped.get_future().get();
  EXPECT_FALSE(ran);

  // call() inside a job runs at once instead of waiting behind itself.
  auto user =
      worker->call([&](Engine&) { return worker->call([](Engine& e) { return e.user(); }); });
  EXPECT_EQ(user, "ann");
}

// Lets a given number of passes through, then waits for the stop request.
class GatedClock : public PollerClock {
public:
  explicit GatedClock(int passes) : passes_(passes) {}
  time_point now() override { return time_point{}; }
  bool sleep_until(time_point, std::stop_token stop) override {
    // The poller sleeps before each pass, the first included. With passes_ = 2 the first two
    // sleeps see 2 and 1 and return at once, and the third sees 0 and blocks.
    if (passes_-- > 0)
      return !stop.stop_requested();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only a stop request ends this wait.
    never.wait(lock, stop, [] { return false; });
    return false;
  }

private:
  int passes_;
};

TEST_F(EngineTest, SpawnedPollerSendsWhatEachPassFound) {
  // Exactly two listings are expected, matching GatedClock(2). The first becomes the snapshot and
  // yields no event; the second adds bo's lock, which is the one event.
  EXPECT_CALL(*lfs, list_locks())
      .WillOnce(Return(std::vector<Lock>{}))
      .WillOnce(Return(std::vector<Lock>{lock_of("a.psd", "bo")}));
  auto worker = std::make_shared<EngineWorker>(std::move(engine));
  auto channel = std::make_shared<EventChannel>();
  auto receiver = channel->subscribe();
  std::promise<Event> first_event;
  receiver.set_waker([&] {
    if (auto received = receiver.try_recv())
      first_event.set_value(received->event);
  });

  auto poller = spawn_poller(worker, channel, 15, std::make_shared<GatedClock>(2));
  auto future = first_event.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), Event(event::LockAcquired{"acme/game", "a.psd", "bo"}));
  // The poller is blocked in its third sleep by now; join without this request would never return.
  poller.request_stop();
  poller.join();
}

TEST_F(EngineTest, APassWaitingForTheServerHoldsUpNoOperation) {
  std::promise<void> listing;
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  EXPECT_CALL(*lfs, list_locks()).WillOnce([&] {
    listing.set_value();
    answered.wait();
    return Result<std::vector<Lock>>(std::vector<Lock>{});
  });
  auto worker = std::make_shared<EngineWorker>(std::move(engine));
  auto poller =
      spawn_poller(worker, std::make_shared<EventChannel>(), 15, std::make_shared<GatedClock>(1));
  ASSERT_EQ(listing.get_future().wait_for(10s), std::future_status::ready);

  auto operation = std::async(std::launch::async,
                              [&] { return worker->call([](Engine& e) { return e.user(); }); });
  auto status = operation.wait_for(10s);
  // Answered before the status is checked, so that even if the operation did wait behind the pass,
  // get() and join() below can still finish.
  answer.set_value();
  EXPECT_EQ(status, std::future_status::ready);
  EXPECT_EQ(operation.get(), "ann");
  poller.request_stop();
  poller.join();
}

TEST_F(EngineTest, WorkerPublishesEveryJobBeforeItsRequesterHearsOfIt) {
  // 99 is no revision this test reaches, so reading 0 after construction proves the callback has
  // run.
  std::atomic<std::uint64_t> published{99};
  auto worker = std::make_shared<EngineWorker>(
      std::move(engine), [&](const Engine& e) { published = e.store().revision(); });
  EXPECT_EQ(published, 0u); // when the worker is made

  auto add = [](Engine& e) {
    (void)e.store().put_task(new_task("ann", "acme/game", "One"));
    return e.store().revision();
  };
  std::promise<std::pair<std::uint64_t, std::uint64_t>> done;
  // Reads `published` at the moment the requester hears: {1, 1} when publishing came first, {1, 0}
  // if it came after.
  worker->submit(add, [&](std::uint64_t revision) { done.set_value({revision, published}); });
  auto [revision, seen] = done.get_future().get();
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(seen, revision);
  EXPECT_EQ(worker->call(add), published);
}

} // namespace
} // namespace brindle::test
