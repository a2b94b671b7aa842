#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brindle {

// Set by a requester that no longer wants its queued job, for instance because its client went
// away. A job whose flag is set when its turn comes is skipped; a job that has started always
// runs to its end (a check-out that took locks then also records them).
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

inline AbandonFlag make_abandon_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// First come, first served: jobs run one at a time, in the order they were posted, on one worker
// thread of the queue's own. Blocking work (child processes, HTTPS calls) is what the jobs do.
class JobQueue {
public:
  struct Job {
    std::function<void()> run;
    // Optional. When set (true) before the job starts, `run` is not called.
    AbandonFlag abandoned;
    // Optional. Called on the worker instead of `run` for a skipped job, so the requester can
    // let go of whatever it parked with the job (a completion handler, a promise).
    std::function<void()> on_skip;
    // What the job is, in a few words, for a log that tells what a stop cut short.
    std::string what = {};
  };

  JobQueue();
  // Runs (or skips) every job still queued, then stops the worker.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void post(Job job);
  // True on the worker thread, that is inside a running job.
  bool on_worker() const { return std::this_thread::get_id() == worker_id_; }
  // The `what` of the job running now; none between jobs.
  std::optional<std::string> running() const;

private:
  void work();
  void set_running(std::optional<std::string> what);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::optional<std::string> running_;
  bool stopping_ = false;
  std::thread::id worker_id_;
  std::thread worker_;
};

} // namespace brindle
