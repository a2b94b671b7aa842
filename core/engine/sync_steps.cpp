// The engine's steps of a poller pass (sync_pass.hpp): what to read, what the reading changes,
// and the releases of merged tasks' locks.

#include "core/engine/engine.hpp"

#include "core/engine/locks.hpp"
#include "core/log.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

} // namespace

PassOutcome Engine::sync_changes() {
  return run_sync_pass([this](const auto& job) { job(*this); });
}

SyncPlan Engine::plan_sync() const {
  SyncPlan plan;
  plan.gitea = gitea_;
  plan.repos.reserve(repos_.size());
  for (const auto& [name, entry] : repos_)
    // A clone of another repository would report that repository's locks as this one's.
    if (auto origin = check_origin(entry); origin)
      plan.repos.push_back({name, entry.lfs});
  for (const auto& [id, task] : store_.tasks())
    if (task.state == TaskState::Submitted && task.pr_number)
      plan.pulls.push_back({id, task.repo, *task.pr_number});
  return plan;
}

SyncApplied Engine::apply_sync(SyncReading reading) {
  SyncApplied applied;
  PassOutcome& outcome = applied.outcome;

  // Lock changes. A repository whose listing fails keeps its old snapshot, so the changes it
  // missed are reported by the first pass that can list it again.
  std::unordered_map<std::string, const std::vector<Lock>*> listed;
  for (auto& [name, locks, repo_exists] : reading.repos) {
    if (!locks) {
      if (repo_exists)
        *repo_exists ? (void)remote_missing_.erase(name) : (void)remote_missing_.insert(name);
      outcome.failures.push_back({name, std::nullopt, locks.error()});
      continue;
    }
    remote_missing_.erase(name);
    LockSet current;
    for (const auto& lock : *locks)
      current.emplace(lock.path, lock.owner);
    if (auto old = lock_snapshots_.find(name); old != lock_snapshots_.end()) {
      for (const auto& [path, owner] : current)
        if (!old->second.contains({path, owner}))
          outcome.events.push_back(event::LockAcquired{name, path, owner});
      for (const auto& [path, owner] : old->second)
        if (!current.contains({path, owner}))
          outcome.events.push_back(event::LockReleased{name, path, owner});
    }
    lock_snapshots_.insert_or_assign(name, std::move(current));
    listed.emplace(name, &*locks);
  }

  // Merged pull requests.
  for (auto& [pull, answer] : reading.pulls) {
    if (!answer) {
      outcome.failures.push_back({pull.repo, pull.task_id, answer.error()});
      continue;
    }
    if (!answer->merged)
      continue;
    // Only a task still submitted under the pull request that was read is closed by it.
    auto task = store_.find_task(pull.task_id);
    if (!task || task->state != TaskState::Submitted || task->pr_number != pull.number)
      continue;
    auto entry = find_repo(task->repo);
    if (!entry) {
      outcome.failures.push_back({task->repo, task->id, entry.error()});
      continue;
    }
    // Which locks the task holds is known only from a listing: without one the merge waits for
    // a pass that has it (the listing's failure is reported above).
    auto locks = listed.find(task->repo);
    if (locks == listed.end())
      continue;
    auto held = locks_held_at_merge(*task, *locks->second, *answer, user_);
    auto to_release = held.size();
    if (auto marked = store_.mark_task_merged(task->id, std::move(held)); !marked) {
      // A close that could not be written is not made: the task stays Submitted, with its locks,
      // and a later pass closes it once tasks.json can be written.
      outcome.failures.push_back({task->repo, task->id, marked.error()});
      continue;
    }
    log::info(log_target, "pull request merged",
              {log::text("repo", task->repo), log::display("task_id", task->id.to_string()),
               log::display("pr_number", std::to_string(*task->pr_number)),
               log::display("locks_to_release", std::to_string(to_release))});
    outcome.events.push_back(event::PrMerged{task->repo, task->id, *task->pr_number});
    outcome.events.push_back(event::TaskUpdated{task->id});
  }

  // Releases: those of the tasks closed now, and those earlier passes could not make. One whose
  // lock the listing no longer shows is settled, as is one whose path an open task holds by now
  // (the lock is that task's).
  std::vector<PendingRelease> settled;
  for (const auto& pending : store_.pending_releases()) {
    auto locks = listed.find(pending.repo);
    if (locks == listed.end())
      continue;
    auto lock = lock_to_release(pending, *locks->second);
    if (!lock || open_task_holds(store_, pending.repo, pending.path)) {
      settled.push_back(pending);
      continue;
    }
    PendingRelease release = pending;
    release.lock_id = lock->id;
    applied.releases.push_back(std::move(release));
  }
  if (auto dropped = store_.drop_pending_releases(settled); !dropped)
    outcome.failures.push_back({settled.front().repo, std::nullopt, dropped.error()});
  return applied;
}

std::optional<Lock> Engine::lock_to_release(const PendingRelease& pending,
                                            const std::vector<Lock>& locks) const {
  auto mine = [&](const Lock& lock) { return same_user(lock.owner, user_); };
  if (pending.lock_id) {
    auto it = std::ranges::find(locks, *pending.lock_id, &Lock::id);
    if (it == locks.end() || !mine(*it))
      return std::nullopt;
    return *it;
  }
  // From an older tasks.json, which kept no lock id: the user's lock on the path, if it is older
  // than the task's merge (by the time the merge was recorded, the task's last change).
  auto task = store_.find_task(pending.task_id);
  if (!task)
    return std::nullopt;
  auto it = std::ranges::find(locks, pending.path, &Lock::path);
  if (it == locks.end() || !mine(*it) || !taken_before(*it, task->updated_at))
    return std::nullopt;
  return *it;
}

void Engine::release_merged_lock(const PendingRelease& release) {
  // Checked again here, with the engine held until the unlock has ended: since the apply, a
  // check-out may have recorded the path for an open task, finding the lock already the user's.
  auto pending = std::ranges::any_of(store_.pending_releases(), [&](const auto& p) {
    return p.task_id == release.task_id && p.path == release.path;
  });
  if (!pending || !release.lock_id || open_task_holds(store_, release.repo, release.path))
    return;
  auto entry = find_repo(release.repo);
  if (!entry || !check_origin(*entry))
    return;
  // By its id: exactly the lock the task held, never one taken on the path since. A lock that
  // cannot be given up keeps nothing open; the next pass settles or retries it.
  if (auto unlocked = entry->lfs->unlock_id(*release.lock_id, false); unlocked)
    log::info(log_target, "lock of a merged task released",
              {log::text("repo", release.repo), log::text("path", release.path)});
  else
    log::debug(log_target, "lock of a merged task not released",
               {log::text("repo", release.repo), log::text("path", release.path),
                log::display("error", unlocked.error().display())});
}

} // namespace brindle
