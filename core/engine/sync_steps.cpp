// The engine's steps of a poller pass (sync_pass.hpp): what to read, what the reading changes,
// and the releases of merged tasks' locks.

#include "core/engine/engine.hpp"

#include "core/engine/locks.hpp"
#include "core/log.hpp"
#include "core/model/repo_path.hpp"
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

SyncPlan Engine::plan_sync() {
  SyncPlan plan;
  plan.gitea = gitea_;
  plan.repos.reserve(repos_.size());
  for (const auto& [name, entry] : repos_) {
    // A clone of another repository would report that repository's locks as this one's.
    auto origin = check_origin(entry);
    if (!origin) {
      if (skipped_repos_.insert(name).second)
        log::warn(log_target, "the poller skips this project until its working copy is fixed",
                  {log::text("repo", name), log::display("error", origin.error().display())});
      continue;
    }
    if (skipped_repos_.erase(name) > 0)
      log::warn(log_target, "the poller no longer skips this project", {log::text("repo", name)});
    SyncPlan::Repo repo{name, entry.lfs, {}};
    for (const auto& pending : store_.pending_releases())
      if (pending.repo == name)
        repo.watched.push_back(pending.path);
    for (const auto& [id, task] : store_.tasks())
      if (task.repo == name && task.state == TaskState::Active)
        for (const auto& file : task.files)
          repo.watched.push_back(normal_repo_path(file));
    if (auto seen = lock_snapshots_.find(name); seen != lock_snapshots_.end())
      for (const auto& [path, owner] : seen->second)
        repo.watched.push_back(path);
    plan.repos.push_back(std::move(repo));
  }
  for (const auto& [id, task] : store_.tasks()) {
    if (task.state != TaskState::Submitted || !task.pr_number)
      continue;
    SyncPlan::Pull pull;
    pull.task_id = id;
    pull.repo = task.repo;
    pull.number = *task.pr_number;
    pull.pushed_commit = task.pushed_commit;
    for (const auto& file : task.files)
      pull.files.push_back(normal_repo_path(file));
    if (auto repo = repos_.find(task.repo); repo != repos_.end()) {
      pull.base_branch = repo->second.base_branch;
      pull.git = repo->second.git;
    }
    plan.pulls.push_back(std::move(pull));
  }
  // A release an older tasks.json left without lock id or merge time is judged by the merge's
  // time on the server: its pull request is read again.
  for (const auto& pending : store_.pending_releases()) {
    if (pending.lock_id || pending.merged_at)
      continue;
    auto task = store_.find_task(pending.task_id);
    if (task && task->pr_number &&
        std::ranges::none_of(plan.pulls, [&](const auto& p) { return p.task_id == task->id; })) {
      SyncPlan::Pull pull;
      pull.task_id = task->id;
      pull.repo = task->repo;
      pull.number = *task->pr_number;
      plan.pulls.push_back(std::move(pull));
    }
  }
  return plan;
}

namespace {

// One repository's locks as a pass knows them: the listing, with the locks the answers about
// single paths found; and the paths it missed whose answer failed or was not asked for.
struct ListedLocks {
  std::vector<Lock> locks;
  std::set<std::string> asked_free; // confirmed free by the server's answer about the path
  std::set<std::string> failed;     // the answer about the path failed

  bool shows(const std::string& path) const {
    return std::ranges::find(locks, path, &Lock::path) != locks.end();
  }
  // Whether the pass may take the path's absence as the server's word.
  bool confirmed_free(const std::string& path) const { return asked_free.contains(path); }
};

ListedLocks listed_locks(const std::vector<Lock>& listing,
                         const std::map<std::string, Result<std::optional<Lock>>>& asked) {
  ListedLocks listed{listing, {}, {}};
  for (const auto& [path, answer] : asked) {
    if (!answer)
      listed.failed.insert(path);
    else if (*answer)
      listed.locks.push_back(**answer);
    else
      listed.asked_free.insert(path);
  }
  return listed;
}

} // namespace

SyncApplied Engine::apply_sync(SyncReading reading) {
  SyncApplied applied;
  PassOutcome& outcome = applied.outcome;

  // Lock changes. A repository whose listing fails keeps its old snapshot, so the changes it
  // missed are reported by the first pass that can list it again. A lock the listing did not
  // show is released only when the server said so about its path.
  std::unordered_map<std::string, ListedLocks> listed;
  for (auto& [name, locks, asked, repo_exists, asked_at] : reading.repos) {
    if (!locks) {
      if (repo_exists)
        *repo_exists ? (void)remote_missing_.erase(name) : (void)remote_missing_.insert(name);
      outcome.failures.push_back({name, std::nullopt, locks.error()});
      continue;
    }
    remote_missing_.erase(name);
    // The server answered: what a fetch that failed before the listing was asked said of
    // reaching it is over. One that failed later is newer news.
    if (auto contact = contacts_.find(name);
        contact != contacts_.end() && contact->second.noted_at < asked_at)
      contact->second.unreachable.reset();
    for (const auto& [path, answer] : asked)
      if (!answer)
        log::debug(log_target, "a lock missing from the listing could not be confirmed",
                   {log::text("repo", name), log::text("path", path),
                    log::display("error", answer.error().display())});
    ListedLocks known = listed_locks(*locks, asked);
    LockSet current;
    for (const auto& lock : known.locks)
      current.emplace(lock.path, lock.owner);
    if (auto old = lock_snapshots_.find(name); old != lock_snapshots_.end()) {
      for (const auto& [path, owner] : old->second)
        if (!known.shows(path) && !known.confirmed_free(path))
          current.emplace(path, owner); // unknown: kept as the last pass saw it
      for (const auto& [path, owner] : current)
        if (!old->second.contains({path, owner}))
          outcome.events.push_back(event::LockAcquired{name, path, owner});
      for (const auto& [path, owner] : old->second)
        if (!current.contains({path, owner}))
          outcome.events.push_back(event::LockReleased{name, path, owner});
    }
    lock_snapshots_.insert_or_assign(name, std::move(current));
    listed.insert_or_assign(name, std::move(known));
  }

  // Pull requests: merged ones close their tasks; one closed without merging is only marked, the
  // task keeps its state, and its locks are the user's to give up.
  std::set<Uuid> closed_unmerged;
  std::set<Uuid> read_pulls;
  for (auto& [pull, answer, base_has_pushed] : reading.pulls) {
    if (!answer) {
      outcome.failures.push_back({pull.repo, pull.task_id, answer.error()});
      continue;
    }
    read_pulls.insert(pull.task_id);
    if (!answer->merged) {
      if (answer->state == "closed")
        closed_unmerged.insert(pull.task_id);
      continue;
    }
    // Only a task still submitted under the pull request that was read is closed by it.
    auto task = store_.find_task(pull.task_id);
    if (!task || task->state != TaskState::Submitted || task->pr_number != pull.number)
      continue;
    auto entry = find_repo(task->repo);
    if (!entry) {
      outcome.failures.push_back({task->repo, task->id, entry.error()});
      continue;
    }
    // Which locks the task holds is known only from a listing, and a file the listing did not
    // show only from the server's answer about it: without them the merge waits for a pass that
    // has them (the listing's failure is reported above).
    auto locks = listed.find(task->repo);
    if (locks == listed.end())
      continue;
    bool unknown = std::ranges::any_of(task->files, [&](const auto& file) {
      auto path = normal_repo_path(file);
      return !locks->second.shows(path) && !locks->second.confirmed_free(path);
    });
    if (unknown)
      continue;
    if (keep_locks_of_unmerged_work(*task, pull, base_has_pushed, outcome))
      continue;
    auto held = locks_held_at_merge(*task, locks->second.locks, *answer, user_);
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
  // A pull request that could not be read this pass keeps its last mark; one of a task that is
  // no longer submitted loses it.
  std::set<Uuid> marks;
  for (const auto& id : server_view_.pr_closed)
    if (!read_pulls.contains(id))
      marks.insert(id);
  marks.insert(closed_unmerged.begin(), closed_unmerged.end());
  std::erase_if(marks, [&](const Uuid& id) {
    auto task = store_.find_task(id);
    return !task || task->state != TaskState::Submitted;
  });
  if (marks != server_view_.pr_closed) {
    for (const auto& id : marks)
      if (!server_view_.pr_closed.contains(id))
        log::info(log_target, "pull request closed without merging: the task keeps its files",
                  {log::display("task_id", id.to_string())});
    server_view_.pr_closed = std::move(marks);
    ++server_view_.revision;
  }

  // Releases: those of the tasks closed now, and those earlier passes could not make. One whose
  // lock the server no longer has is settled, as is one whose path an open task holds by now
  // (the lock is that task's); one whose lock only the listing missed waits.
  std::vector<PendingRelease> settled;
  for (const auto& pending : store_.pending_releases()) {
    auto locks = listed.find(pending.repo);
    if (locks == listed.end())
      continue;
    if (open_task_holds(store_, pending.repo, pending.path)) {
      settled.push_back(pending);
      continue;
    }
    auto merged_at = pending.merged_at;
    if (!pending.lock_id && !merged_at) {
      auto task = store_.find_task(pending.task_id);
      if (task && task->pr_number) {
        auto read = std::ranges::find_if(reading.pulls, [&](const auto& p) {
          return p.pull.task_id == task->id && p.pull.number == *task->pr_number;
        });
        // Without the merge's server time nothing can tell the task's lock from a newer one:
        // the release waits for a pass that reads it.
        if (read == reading.pulls.end() || !read->answer || !read->answer->merged_at)
          continue;
        merged_at = read->answer->merged_at;
      }
    }
    auto lock = lock_to_release(pending, locks->second.locks, merged_at);
    if (!lock) {
      if (locks->second.shows(pending.path) || locks->second.confirmed_free(pending.path))
        settled.push_back(pending);
      continue;
    }
    PendingRelease release = pending;
    release.lock_id = lock->id;
    applied.releases.push_back(std::move(release));
  }
  if (auto dropped = store_.drop_pending_releases(settled); !dropped)
    outcome.failures.push_back({settled.front().repo, std::nullopt, dropped.error()});

  for (const auto& [name, known] : listed)
    apply_lock_view(name, known.locks, known.asked_free, applied.lost);
  return applied;
}

bool Engine::keep_locks_of_unmerged_work(const Task& task, const SyncPlan::Pull& pull,
                                         const std::optional<Result<bool>>& base_has_pushed,
                                         PassOutcome& outcome) {
  // A task checked in by an older build recorded no commit: its merge goes by the pull request.
  if (!task.pushed_commit)
    return false;
  // Checked in again since the read: the next pass looks for the new commit.
  if (pull.pushed_commit != task.pushed_commit)
    return true;
  if (!base_has_pushed) {
    outcome.failures.push_back(
        {task.repo, task.id, CoreError::git("the base branch could not be looked at")});
    return true;
  }
  // Until the server's base branch can be looked at, the merge waits: the locks stay.
  if (!*base_has_pushed) {
    outcome.failures.push_back({task.repo, task.id, base_has_pushed->error()});
    return true;
  }
  if (**base_has_pushed)
    return false;
  if (auto marked = store_.mark_task_merged_without_work(task.id); !marked) {
    outcome.failures.push_back({task.repo, task.id, marked.error()});
    return true;
  }
  log::warn(log_target,
            "pull request merged without the task's last check-in: its locks are kept until the "
            "work is checked in again or released",
            {log::text("repo", task.repo), log::display("task_id", task.id.to_string()),
             log::display("pr_number", std::to_string(pull.number)),
             log::display("commit", *task.pushed_commit),
             log::display("files", std::to_string(task.files.size()))});
  outcome.events.push_back(
      event::WorkNotMerged{task.repo, task.id, pull.number, *task.pushed_commit});
  outcome.events.push_back(event::TaskUpdated{task.id});
  return true;
}

std::optional<Lock> Engine::lock_to_release(const PendingRelease& pending,
                                            const std::vector<Lock>& locks,
                                            const std::optional<std::string>& merged_at) const {
  auto mine = [&](const Lock& lock) { return same_user(lock.owner, user_); };
  if (pending.lock_id) {
    auto it = std::ranges::find(locks, *pending.lock_id, &Lock::id);
    if (it == locks.end() || !mine(*it))
      return std::nullopt;
    return *it;
  }
  // From an older tasks.json, which kept no lock id: the user's lock on the path, if the server
  // took it before it merged the pull request. Server times with server times: the PC's clock
  // may be hours off the server's.
  if (!store_.find_task(pending.task_id))
    return std::nullopt;
  auto merge = merged_at ? parse_rfc3339(*merged_at) : std::nullopt;
  auto it = std::ranges::find(locks, pending.path, &Lock::path);
  if (it == locks.end() || !mine(*it) || !taken_before(*it, merge))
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
