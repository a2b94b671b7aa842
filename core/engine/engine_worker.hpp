#pragma once

#include "core/engine/engine.hpp"
#include "core/engine/job_queue.hpp"

#include "core/engine/poller.hpp"
#include "core/engine/poller_clock.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace brindle {

// The engine behind its queue: every operation and every engine step of a poller pass is one job
// on the queue's worker thread, first come first served, and no two jobs ever overlap. Nothing
// else touches the engine once the worker owns it.
//
// submit() is for callers that must not block while the job waits and runs: `done` gets the
// job's result on the worker right after the job, so keep it short (post, don't work); a job
// whose `abandoned` flag is set before its turn is skipped and `on_skip` runs instead. `what`
// names the job for running_job().
//
// Readers that must not wait behind a job read what the publisher made of the engine instead: it
// is called once when the worker is made and then after every job, before the job's `done`, so a
// requester that has its answer also finds its change published.
class EngineWorker {
public:
  using Publisher = std::function<void(const Engine&)>;

  // Register the configured repositories on `engine` before handing it over.
  explicit EngineWorker(Engine engine, Publisher publish = {})
      : engine_(std::move(engine)), publish_(std::move(publish)) {
    // No job can run yet: the engine is still this thread's to read.
    if (publish_)
      publish_(engine_);
  }

  template <class Fn, class Done>
  void submit(Fn fn, Done done, AbandonFlag abandoned = {}, std::function<void()> on_skip = {},
              std::string what = {}) {
    queue_.post({[this, fn = std::move(fn), done = std::move(done)]() mutable {
                   if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Engine&>>) {
                     fn(engine_);
                     published();
                     done();
                   } else {
                     auto result = fn(engine_);
                     published();
                     done(std::move(result));
                   }
                 },
                 std::move(abandoned), std::move(on_skip), std::move(what)});
  }

  // Runs fn(engine) as one job and waits for its result. For threads of our own (the poller,
  // tests); inside a job it runs at once, the engine being held.
  template <class Fn> std::invoke_result_t<Fn&, Engine&> call(Fn fn, std::string what = {}) {
    using R = std::invoke_result_t<Fn&, Engine&>;
    if (queue_.on_worker())
      return fn(engine_);
    std::packaged_task<R()> task([this, &fn]() -> R {
      if constexpr (std::is_void_v<R>) {
        fn(engine_);
        published();
      } else {
        R result = fn(engine_);
        published();
        return result;
      }
    });
    auto future = task.get_future();
    queue_.post({[&task] { task(); }, {}, {}, std::move(what)});
    return future.get();
  }

  // What the job running now was named when it was queued; none between jobs.
  std::optional<std::string> running_job() const { return queue_.running(); }

private:
  void published() {
    if (publish_)
      publish_(engine_);
  }

  Engine engine_;
  Publisher publish_;
  // Declared last: destroyed first, so queued jobs still find the engine.
  JobQueue queue_;
};

// Starts the change poller on a thread of its own: run_poller with each pass a run_sync_pass whose
// engine steps are jobs on the worker, and whose server reads run on the poller's thread. Called
// once by the service start-up, which keeps (or detaches) the thread for the life of the process.
std::jthread spawn_poller(std::shared_ptr<EngineWorker> worker,
                          std::shared_ptr<EventChannel> events, std::uint64_t poll_interval_secs,
                          std::shared_ptr<PollerClock> clock = steady_poller_clock());

} // namespace brindle
