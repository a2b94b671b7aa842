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
  gone->store(true);
  std::promise<void> skipped;
  bool ran = false;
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
    if (passes_-- > 0)
      return !stop.stop_requested();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    return false;
  }

private:
  int passes_;
};

TEST_F(EngineTest, SpawnedPollerSendsWhatEachPassFound) {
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
  poller.request_stop();
  poller.join();
}

} // namespace
} // namespace brindle::test
