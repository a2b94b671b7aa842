/*
 * Checks that a JobQueue runs posted jobs singly and in order, away from the posting thread. A job
 * is three parts: the work, an optional abandon flag, and an optional callback run when the job is
 * skipped. The flag counts only until the job starts. Promises hold jobs at known points, so the
 * tests do not rely on lucky timing.
 */
#include "core/engine/job_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace brindle {
namespace {

TEST(JobQueue, RunsJobsOneAtATimeInArrivalOrder) {
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  {
    JobQueue queue;
    // Jobs posted from several threads: each thread's own jobs must keep their order, the global
    // order must be the order of arrival, and no two jobs may run at once.
    std::mutex post_mutex;
    // Filled under the same lock that covers post, so it records the true order of arrival across
    // the four threads.
    std::vector<int> posted;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          std::lock_guard lock(post_mutex);
          // Unique per job, since i stays below 100: thread 2's job 7 is 207.
          int id = t * 100 + i;
          posted.push_back(id);
          queue.post({[&, id] {
                        // fetch_add returns the count before this job, so anything but 0 means
                        // another job is still running.
                        if (running.fetch_add(1) != 0)
                          ++overlaps;
                        // Gives up the processor in mid-job, so that an overlap, if possible, is
                        // likelier to show.
                        std::this_thread::yield();
                        {
                          std::lock_guard order_lock(order_mutex);
                          order.push_back(id);
                        }
                        running.fetch_sub(1);
                      },
                      {},
                      {}});
        }
      });
    for (auto& poster : posters)
      poster.join();
    // Posted after all posters have joined, so it runs last; once it has, `order` is complete and
    // can be read without its lock.
    std::promise<void> drained;
    queue.post({[&] { drained.set_value(); }, {}, {}});
    drained.get_future().wait();
    EXPECT_EQ(order, posted);
  }
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(JobQueue, SkipsAbandonedJobsButFinishesStartedOnes) {
  JobQueue queue;
  std::promise<void> first_started;
  std::promise<void> release_first;
  auto first_flag = make_abandon_flag();
  auto second_flag = make_abandon_flag();
  bool first_finished = false;
  bool second_ran = false;
  bool second_skipped = false;
  std::promise<void> third_done;

  queue.post({[&] {
                first_started.set_value();
                release_first.get_future().wait();
                first_finished = true;
              },
              first_flag,
              {}});
  queue.post({[&] { second_ran = true; }, second_flag, [&] { second_skipped = true; }});
  queue.post({[&] { third_done.set_value(); }, {}, {}});

  // The first job must have started before its flag is set, or it would be skipped like the
  // second.
  first_started.get_future().wait();
  // Both requests go away: the running job must still finish, the waiting one must not start.
  first_flag->store(true);
  second_flag->store(true);
  release_first.set_value();
  // The third job comes after the second's turn, so by now the second has been either run or
  // skipped.
  third_done.get_future().wait();

  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(second_skipped);
}

TEST(JobQueue, DestructionRunsWhatIsStillQueued) {
  std::vector<int> ran;
  {
    JobQueue queue;
    std::promise<void> gate;
    auto gate_future = gate.get_future().share();
    // Holds the queue up while three more jobs line up behind it. The job keeps its own copy of
    // the shared future, because the locals declared after `queue` are destroyed before it.
    queue.post({[gate_future] { gate_future.wait(); }, {}, {}});
    for (int i = 0; i < 3; ++i)
      queue.post({[&ran, i] { ran.push_back(i); }, {}, {}});
    gate.set_value();
  }
  // Readable without a lock because the queue's destructor has finished the jobs; `ran` is
  // declared outside the block to outlive them.
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

} // namespace
} // namespace brindle
