#include "core/engine/engine.hpp"

#include "core/git/git_cli.hpp"
#include "core/log.hpp"
#include "core/model/repo_path.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";
constexpr std::size_t default_search_limit = 40;
constexpr std::size_t max_search_limit = 200;

using LockOwners = std::unordered_map<std::string, std::string>; // path -> owner

// What to do after git refused to switch to the task branch. Git names the files a switch would
// overwrite on lines of their own that start with a tab, in any language, and only then is moving
// them the advice; a switch refused for another reason (a rebase in progress, say) names none.
std::string switch_refusal_advice(std::string_view refusal) {
  auto names_a_file = [](std::string_view line) { return line.starts_with('\t'); };
  if (std::ranges::any_of(split_lines(refusal), names_a_file))
    return "Move the files named above out of the working copy, or undo your changes to them, "
           "then check in again.";
  return "Sort out what git reports above in the working copy, then check in again.";
}

// The files of one repository's tasks: those of merged tasks, and those of every other task,
// which still holds its locks.
struct RepoTaskFiles {
  std::set<std::string> merged;
  std::set<std::string> open;
};

std::unordered_map<std::string, RepoTaskFiles> task_files_by_repo(const TaskStore& store) {
  std::unordered_map<std::string, RepoTaskFiles> by_repo;
  for (const auto& [id, task] : store.tasks()) {
    auto& files = by_repo[task.repo];
    (task.state == TaskState::Merged ? files.merged : files.open)
        .insert(task.files.begin(), task.files.end());
  }
  return by_repo;
}

// Whether a task of the repository that is not merged yet holds the path.
bool open_task_holds(const TaskStore& store, const std::string& repo, const std::string& path) {
  return std::ranges::any_of(store.tasks(), [&](const auto& entry) {
    const Task& task = entry.second;
    return task.repo == repo && task.state != TaskState::Merged && task.files.contains(path);
  });
}

Result<LockOwners> lock_owners(LfsBackend& lfs) {
  auto locks = lfs.list_locks();
  if (!locks)
    return locks.error();
  LockOwners owners;
  for (const auto& lock : *locks)
    owners.insert_or_assign(lock.path, lock.owner);
  return owners;
}

// The owners of the locks the paths may have: nothing to give up needs no listing, so a server
// that is down then fails nothing.
Result<LockOwners> lock_owners_for(LfsBackend& lfs, const std::vector<std::string>& paths) {
  if (paths.empty())
    return LockOwners{};
  return lock_owners(lfs);
}

// Gives up the path's lock if `user` holds it, and forgets it, so that a path listed twice is
// unlocked once. A free path has nothing to give up, and a lock somebody else has taken is
// theirs and stays. Yields whether there was a lock of the user's.
Result<bool> give_up_own_lock(LfsBackend& lfs, LockOwners& owners, const std::string& path,
                              const std::string& user, bool force) {
  auto held = owners.find(path);
  if (held == owners.end() || held->second != user)
    return false;
  if (auto unlocked = lfs.unlock(path, force); !unlocked)
    return unlocked.error();
  owners.erase(held);
  return true;
}

// Every path is checked before any of them reaches git-lfs, so a refused request takes no lock.
Result<void> validate_repo_paths(const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (auto valid = validate_repo_path(path); !valid)
      return valid;
  return {};
}

} // namespace

std::string repo_full_name(std::string_view owner, std::string_view repo) {
  return fmt::format("{}/{}", owner, repo);
}

std::size_t effective_search_limit(std::optional<std::uint64_t> limit) {
  if (!limit)
    return default_search_limit;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, max_search_limit));
}

std::string format_pr_body(std::string_view task_name) {
  return fmt::format("Automated PR for task '{}' (brindle).", task_name);
}

Engine::Engine(std::string user, std::shared_ptr<GiteaBackend> gitea, TaskStore store)
    : user_(std::move(user)), store_(std::move(store)), gitea_(std::move(gitea)) {}

void Engine::register_repo(RepoEntry entry) {
  auto name = entry.full_name;
  repos_.insert_or_assign(std::move(name), std::move(entry));
}

Result<RepoEntry> Engine::find_repo(std::string_view full_name) const {
  auto it = repos_.find(std::string(full_name));
  if (it == repos_.end())
    return CoreError::not_found(fmt::format("repo {}", full_name));
  return it->second;
}

Result<Task> Engine::find_task(const Uuid& id) const {
  auto task = store_.find_task(id);
  if (!task)
    return CoreError::not_found(fmt::format("task {}", id.to_string()));
  return *task;
}

Result<std::pair<Task, RepoEntry>> Engine::find_task_and_repo(const Uuid& id) const {
  auto task = find_task(id);
  if (!task)
    return task.error();
  auto entry = find_repo(task->repo);
  if (!entry)
    return entry.error();
  return std::pair{std::move(*task), std::move(*entry)};
}

Result<std::pair<Task, RepoEntry>>
Engine::find_task_and_repo(const Uuid& id, const std::vector<std::string>& paths) const {
  if (auto valid = validate_repo_paths(paths); !valid)
    return valid.error();
  return find_task_and_repo(id);
}

void Engine::record_after_failure(Result<bool> saved, const Uuid& id) {
  if (!saved)
    log::warn(
        log_target, "task not saved after a failed step",
        {log::display("task_id", id.to_string()), log::display("error", saved.error().display())});
}

std::vector<Task> Engine::list_tasks() const {
  return store_.snapshot_tasks();
}

Result<Task> Engine::start_task(const std::string& repo, const std::string& name) {
  if (auto guard = store_.ensure_no_active_task(repo); !guard)
    return guard.error();
  auto entry = find_repo(repo);
  if (!entry)
    return entry.error();
  Task task = new_task(user_, repo, name);
  log::info(log_target, fmt::format("new task: {}", name),
            {log::text("repo", repo), log::display("branch", task.branch)});
  // The base branch becomes git's start-point argument as it is: refuse a name that git would
  // read as an option (config.toml is not checked when it is read).
  if (auto valid = validate_branch_name(entry->base_branch); !valid)
    return valid.error();
  if (auto switched = entry->git->switch_or_create_branch(entry->base_branch, task.branch);
      !switched)
    return switched.error();
  if (auto put = store_.put_task(task); !put)
    return put.error();
  if (auto active = store_.set_active_task(repo, task.id); !active)
    return active.error();
  return task;
}

Result<CheckoutResult> Engine::checkout_files(const Uuid& id,
                                              const std::vector<std::string>& paths) {
  auto found = find_task_and_repo(id, paths);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  auto listed = lock_owners(*entry.lfs);
  if (!listed)
    return listed.error();
  const LockOwners& owners = *listed;

  CheckoutResult result;
  for (const auto& path : paths) {
    if (auto held = owners.find(path); held != owners.end()) {
      if (held->second == user_)
        result.locked.push_back(path);
      else
        result.conflicts.push_back({path, held->second});
      continue;
    }
    if (auto taken = entry.lfs->lock(path); !taken) {
      // The locks taken so far stay on the server: record them, or nothing would ever give
      // them up.
      if (!result.locked.empty())
        record_after_failure(store_.add_task_files(id, result.locked), id);
      return taken.error();
    }
    result.locked.push_back(path);
  }
  if (auto saved = store_.add_task_files(id, result.locked); !saved)
    return saved.error();
  return result;
}

Result<std::uint64_t> Engine::checkin_task(const Uuid& id, const std::string& message) {
  auto found = find_task_and_repo(id);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  // Committing on another branch (the base branch after a reset, say) would push the task branch
  // without the work and still report a pull request. The work goes along to the task branch, as
  // git carries changes when it switches; git refuses where a change would be overwritten.
  auto current = entry.git->current_branch();
  if (!current)
    return current.error();
  if (*current != task.branch) {
    log::info(log_target, "switch to the task branch for check-in",
              {log::text("repo", task.repo), log::display("from", *current),
               log::display("branch", task.branch)});
    if (auto switched = entry.git->switch_branch(task.branch); !switched)
      return CoreError::git(fmt::format(
          "check-in needs the task branch '{}', but the working copy cannot be switched to it "
          "from '{}' (nothing was changed): {}\n{}",
          task.branch, *current, switched.error().detail(),
          switch_refusal_advice(switched.error().detail())));
  }
  if (auto committed = entry.git->commit_all(message); !committed)
    return committed.error();
  if (auto pushed = entry.git->push("origin", task.branch); !pushed)
    return pushed.error();
  auto owner_name = split_owner_name(task.repo);
  if (!owner_name)
    return owner_name.error();
  const auto& [owner, repo] = *owner_name;

  std::uint64_t number = 0;
  if (task.pr_number) {
    auto pr = gitea_->get_pull_request(owner, repo, *task.pr_number);
    if (!pr)
      return pr.error();
    number = *task.pr_number;
  } else {
    const std::string& title = task.name.empty() ? task.slug : task.name;
    auto pr = gitea_->create_pull_request(owner, repo, task.branch, entry.base_branch, title,
                                          format_pr_body(task.name));
    if (!pr)
      return pr.error();
    number = pr->number;
  }
  if (auto saved = store_.mark_task_submitted(id, number); !saved)
    return saved.error();
  return number;
}

Result<void> Engine::release_files(const Uuid& id, const std::vector<std::string>& paths) {
  auto found = find_task_and_repo(id, paths);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  auto owners = lock_owners_for(*entry.lfs, paths);
  if (!owners)
    return owners.error();

  std::vector<std::string> released;
  for (const auto& path : paths) {
    // A lock the user no longer holds (an administrator broke it, or the service ended between
    // the unlock and the save) has nothing left to give up: the path only leaves the task.
    auto given_up = give_up_own_lock(*entry.lfs, *owners, path, user_, false);
    if (!given_up) {
      // Paths given up so far no longer belong to the task.
      if (!released.empty())
        record_after_failure(store_.remove_task_files(id, released), id);
      return given_up.error();
    }
    if (!*given_up)
      log::info(log_target, "release: the lock is no longer held",
                {log::text("repo", task.repo), log::text("path", path)});
    released.push_back(path);
  }
  if (auto saved = store_.remove_task_files(id, paths); !saved)
    return saved.error();
  return {};
}

Result<void> Engine::revert_files(const Uuid& id, const std::vector<std::string>& paths) {
  auto found = find_task_and_repo(id, paths);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  // A forced unlock breaks anybody's lock: only the task's own paths are reverted.
  for (const auto& path : paths)
    if (!task.files.contains(path))
      return CoreError::config(fmt::format("'{}' is not checked out for this task", path));
  auto owners = lock_owners_for(*entry.lfs, paths);
  if (!owners)
    return owners.error();

  std::vector<std::string> reverted;
  auto fail = [&](CoreError error) -> Result<void> {
    if (!reverted.empty())
      record_after_failure(store_.remove_task_files(id, reverted), id);
    return error;
  };
  for (const auto& path : paths) {
    log::info(log_target, "revert to remote + unlock",
              {log::display("repo", task.repo), log::display("path", path)});
    if (auto restored = entry.git->restore_file_from_remote(entry.base_branch, path); !restored)
      return fail(restored.error());
    // Forced, yet only our own lock: one taken by somebody else since the check-out stays.
    if (auto given_up = give_up_own_lock(*entry.lfs, *owners, path, user_, true); !given_up)
      return fail(given_up.error());
    reverted.push_back(path);
  }
  if (auto saved = store_.remove_task_files(id, paths); !saved)
    return saved.error();
  return {};
}

Result<std::vector<Lock>> Engine::list_repo_locks(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->lfs->list_locks();
}

Result<RepoHealth> Engine::repo_health(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->git->status(entry->base_branch);
}

Result<std::vector<std::string>> Engine::list_repo_branches(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->git->list_branches();
}

Result<std::vector<std::string>> Engine::search_repo_files(const std::string& full_name,
                                                           const std::string& q,
                                                           std::optional<std::uint64_t> limit) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->git->search_files(q, effective_search_limit(limit));
}

Result<std::vector<TreeEntry>> Engine::list_repo_tree(const std::string& full_name,
                                                      const std::string& dir) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->git->list_tree(dir);
}

Result<void> Engine::reset_repo(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  log::info(log_target, "reset to clean",
            {log::text("repo", full_name), log::display("base", entry->base_branch)});
  // The forced checkout takes the base branch as it is; a name starting with "-" would be an
  // option there.
  if (auto valid = validate_branch_name(entry->base_branch); !valid)
    return valid.error();
  return entry->git->reset_to_remote(entry->base_branch);
}

Result<void> Engine::delete_repo_branch(const std::string& full_name, const std::string& name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  log::info(log_target, "delete branch", {log::text("repo", full_name), log::text("branch", name)});
  return entry->git->delete_branch(name);
}

PassOutcome Engine::sync_changes() {
  return run_sync_pass([this](const auto& job) { job(*this); });
}

SyncPlan Engine::plan_sync() const {
  SyncPlan plan;
  plan.gitea = gitea_;
  plan.repos.reserve(repos_.size());
  for (const auto& [name, entry] : repos_)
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
  std::vector<std::pair<std::string, std::set<std::string>>> held_by_user;
  for (auto& [name, locks] : reading.repos) {
    if (!locks) {
      outcome.failures.push_back({name, std::nullopt, locks.error()});
      continue;
    }
    LockSet current;
    std::set<std::string> mine;
    for (const auto& lock : *locks) {
      current.emplace(lock.path, lock.owner);
      if (lock.owner == user_)
        mine.insert(lock.path);
    }
    if (auto old = lock_snapshots_.find(name); old != lock_snapshots_.end()) {
      for (const auto& [path, owner] : current)
        if (!old->second.contains({path, owner}))
          outcome.events.push_back(event::LockAcquired{name, path, owner});
      for (const auto& [path, owner] : old->second)
        if (!current.contains({path, owner}))
          outcome.events.push_back(event::LockReleased{name, path, owner});
    }
    lock_snapshots_.insert_or_assign(name, std::move(current));
    held_by_user.emplace_back(name, std::move(mine));
  }

  // Merged pull requests.
  std::vector<LockRelease> closing;
  for (auto& [pull, merged] : reading.pulls) {
    if (!merged) {
      outcome.failures.push_back({pull.repo, pull.task_id, merged.error()});
      continue;
    }
    if (!*merged)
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
    for (const auto& path : task->files)
      closing.push_back({task->repo, path});
    if (auto marked = store_.mark_task_merged(task->id); !marked) {
      // A task whose close could not be written is not announced; it stays Merged in memory,
      // so later passes leave it alone.
      outcome.failures.push_back({task->repo, task->id, marked.error()});
      continue;
    }
    outcome.events.push_back(event::PrMerged{task->repo, task->id, *task->pr_number});
    outcome.events.push_back(event::TaskUpdated{task->id});
  }

  // The locks merged tasks no longer need: every file of the tasks closed now, and, because a
  // release can fail (the server refused it, say), every lock of the user that the listing still
  // shows on a file of a merged task. None that an open task holds.
  const auto files = task_files_by_repo(store_);
  std::set<std::pair<std::string, std::string>> chosen;
  auto release = [&](const std::string& repo, const std::string& path) {
    if (auto it = files.find(repo); it != files.end() && it->second.open.contains(path))
      return;
    if (chosen.emplace(repo, path).second)
      applied.releases.push_back({repo, path});
  };
  for (const auto& [repo, path] : closing)
    release(repo, path);
  for (const auto& [repo, mine] : held_by_user) {
    auto it = files.find(repo);
    if (it == files.end())
      continue;
    for (const auto& path : mine)
      if (it->second.merged.contains(path))
        release(repo, path);
  }
  return applied;
}

void Engine::release_merged_lock(const LockRelease& release) {
  // Checked again here, with the engine held until the unlock has ended: a check-out since the
  // apply may have recorded the path for a new task, finding the lock already the user's.
  if (open_task_holds(store_, release.repo, release.path))
    return;
  auto entry = find_repo(release.repo);
  if (!entry)
    return;
  // A lock that cannot be given up must not keep anything open; a later pass tries again while
  // the listing shows it.
  if (auto unlocked = entry->lfs->unlock(release.path, false); !unlocked)
    log::debug(log_target, "lock of a merged task not released",
               {log::text("repo", release.repo), log::text("path", release.path),
                log::display("error", unlocked.error().display())});
}

} // namespace brindle
