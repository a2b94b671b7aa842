/*
 * Runs posted jobs on one worker thread, which sleeps until there is a job or the destructor asks
 * it to stop.
 */
#include "core/engine/job_queue.hpp"

#include <utility>

namespace brindle {

JobQueue::JobQueue() {
  worker_ = std::thread([this] { work(); });
  // Publish the worker's id before anyone can post: on_worker() reads it without the mutex.
  worker_id_ = worker_.get_id();
}

JobQueue::~JobQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void JobQueue::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void JobQueue::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end the loop: it returns once the queue is empty too, so jobs
      // queued before destruction still get their turn.
      if (jobs_.empty())
        return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The mutex is free from here on, so a job may post further jobs or call running() without
    // deadlock.
    if (job.abandoned && job.abandoned->load()) {
      if (job.on_skip)
        job.on_skip();
      continue;
    }
    set_running(std::move(job.what));
    job.run();
    set_running(std::nullopt);
  }
}

void JobQueue::set_running(std::optional<std::string> what) {
  std::lock_guard lock(mutex_);
  running_ = std::move(what);
}

std::optional<std::string> JobQueue::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

} // namespace brindle
