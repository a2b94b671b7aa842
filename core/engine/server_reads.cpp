#include "core/engine/server_reads.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace brindle {

struct ServerReads::State {
  struct Queued {
    std::string key;
    std::function<std::any()> run;
  };

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<Queued> queue;
  std::set<std::string> under_way;          // queued or running
  std::map<std::string, std::any> answered; // ended, not yet taken by a pass
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 1;
  bool stopping = false;

  // Each thread holds the state, so a read that outlives its owner still has it to report to.
  static void serve(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      ++self->idle;
      self->work.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (self->queue.empty()) {
        --self->threads;
        return;
      }
      Queued next = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      std::any answer = next.run();
      next.run = nullptr; // what it holds goes before the lock is taken again
      lock.lock();
      self->under_way.erase(next.key);
      self->answered.insert_or_assign(std::move(next.key), std::move(answer));
      self->ended.notify_all();
    }
  }
};

ServerReads::ServerReads(std::size_t threads) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, threads);
}

ServerReads::~ServerReads() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
}

std::vector<std::optional<std::any>>
ServerReads::run(std::vector<Read> reads, std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  std::erase_if(s.answered, [&](const auto& entry) {
    return std::ranges::none_of(reads, [&](const Read& r) { return r.key == entry.first; });
  });
  // An answer still running under the same key is never asked for twice in one call.
  std::vector<std::string> keys;
  std::vector<std::string> started;
  keys.reserve(reads.size());
  for (auto& read : reads) {
    keys.push_back(read.key);
    if (s.answered.contains(read.key) || !s.under_way.insert(read.key).second)
      continue; // answered late for an earlier pass, or still running from one
    started.push_back(read.key);
    s.queue.push_back({std::move(read.key), std::move(read.run)});
  }
  // Threads are started as the queue needs them, up to the most; each stays for later calls.
  while (s.threads < s.max_threads && s.threads < (s.threads - s.idle) + s.queue.size()) {
    ++s.threads;
    std::thread(State::serve, state_).detach();
  }
  s.work.notify_all();
  // Waits only for what this call started: a read still running from an earlier call is one the
  // server has already let down.
  auto mine_ended = [&] {
    return std::ranges::none_of(started,
                                [&](const std::string& key) { return s.under_way.contains(key); });
  };
  if (deadline == std::chrono::steady_clock::time_point::max())
    s.ended.wait(lock, mine_ended);
  else
    s.ended.wait_until(lock, deadline, mine_ended);
  std::vector<std::optional<std::any>> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = s.answered.find(keys[i]);
    if (it == s.answered.end())
      continue;
    out[i] = std::move(it->second);
    s.answered.erase(it);
  }
  return out;
}

} // namespace brindle
