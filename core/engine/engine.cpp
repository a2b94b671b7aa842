#include "core/engine/engine.hpp"

#include "core/engine/work_refusals.hpp"
#include "core/git/git_cli.hpp"
#include "core/git/remote_address.hpp"
#include "core/http/web_url.hpp"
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

// Whether a task of the repository that is not merged yet holds the path (under any spelling an
// older build recorded).
bool open_task_holds(const TaskStore& store, const std::string& repo, const std::string& path) {
  return std::ranges::any_of(store.tasks(), [&](const auto& entry) {
    const Task& task = entry.second;
    return task.repo == repo && task.state != TaskState::Merged &&
           std::ranges::any_of(task.files,
                               [&](const auto& f) { return normal_repo_path(f) == path; });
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
// theirs and stays. A path an older build recorded ("./y.psd") is looked up, and unlocked, under
// the name git-lfs gave its lock. Yields whether there was a lock of the user's.
Result<bool> give_up_own_lock(LfsBackend& lfs, LockOwners& owners, const std::string& path,
                              const std::string& user, bool force) {
  const std::string named = normal_repo_path(path);
  auto held = owners.find(named);
  if (held == owners.end() || !same_user(held->second, user))
    return false;
  if (auto unlocked = lfs.unlock(named, force); !unlocked)
    return unlocked.error();
  owners.erase(held);
  return true;
}

// Locks a check-out took but cannot record would have no owner after a restart: they are given
// back. Yields, for an error text, what could not be given back and how to do that by hand.
std::string give_back(LfsBackend& lfs, const std::vector<std::string>& taken) {
  std::string kept;
  for (const auto& path : taken)
    if (auto unlocked = lfs.unlock(path, false); !unlocked)
      kept += fmt::format("; the lock on '{}' could not be given back ({}): give it up with `git "
                          "lfs unlock -- {}` in the working copy",
                          path, unlocked.error().display(), path);
  return kept;
}

// Every path is checked before any of them reaches git-lfs, so a refused request takes no lock.
Result<void> validate_repo_paths(const std::vector<std::string>& paths,
                                 const std::set<std::string>* recorded) {
  for (const auto& path : paths) {
    if (recorded && recorded->contains(path))
      continue;
    if (auto valid = validate_repo_path(path); !valid)
      return valid;
  }
  return {};
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

// Refuses `step` while git has an operation stopped half way or unresolved conflicts.
Result<void> check_no_unfinished_work(GitBackend& git, RefusedStep step) {
  auto work = git.unfinished_work();
  if (!work)
    return work.error();
  if (!work->empty())
    return unfinished_work_refusal(*work, step);
  return {};
}

// Whether the server has the branch: a server that cannot be asked is an error.
Result<bool> on_server(GitBackend& git, const std::string& branch) {
  auto heads = git.remote_branches(branch);
  if (!heads)
    return heads.error();
  return contains(*heads, branch);
}

// Whether the lock was taken before `merge`. Where either time cannot be read the lock counts
// as older: the lock listing is all there is to go by then. The server's times go by whole
// seconds, so one taken within the merge's second counts as older too: a check-out, check-in
// and merge can all fall in one second, whereas a lock taken again on the task's file needs the
// task's own lock given up first, and that by hand, in the very second of the merge.
bool taken_before(const Lock& lock, std::optional<Timestamp> merge) {
  auto taken = lock.locked_at ? parse_rfc3339(*lock.locked_at) : std::nullopt;
  return !taken || !merge || *taken <= *merge;
}

// The locks of the user's that the task held when its pull request was merged: those this
// pass's listing (read before the pull request) shows on its files, if taken before the merge.
std::vector<PendingRelease> locks_held_at_merge(const Task& task, const std::vector<Lock>& locks,
                                                const PullRequest& pr, const std::string& user) {
  std::unordered_map<std::string, const Lock*> by_path;
  for (const auto& lock : locks)
    by_path.insert_or_assign(lock.path, &lock);
  auto merged = pr.merged_at ? parse_rfc3339(*pr.merged_at) : std::nullopt;
  std::vector<PendingRelease> held;
  for (const auto& file : task.files) {
    std::string named = normal_repo_path(file);
    auto lock = by_path.find(named);
    if (lock != by_path.end() && same_user(lock->second->owner, user) &&
        taken_before(*lock->second, merged))
      held.push_back({task.id, task.repo, std::move(named), lock->second->id});
  }
  return held;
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

Engine::Engine(std::string user, std::shared_ptr<GiteaBackend> gitea, TaskStore store,
               std::string server_url)
    : user_(std::move(user)), server_url_(std::move(server_url)), store_(std::move(store)),
      gitea_(std::move(gitea)) {}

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

Result<std::pair<Task, RepoEntry>> Engine::find_task_and_repo(const Uuid& id,
                                                              const std::vector<std::string>& paths,
                                                              bool recorded_pass) const {
  auto found = find_task_and_repo(id);
  if (!found)
    return found;
  if (auto valid = validate_repo_paths(paths, recorded_pass ? &found->first.files : nullptr);
      !valid)
    return valid.error();
  return found;
}

void Engine::record_after_failure(Result<bool> saved, const Uuid& id) {
  if (!saved)
    log::warn(
        log_target, "task not saved after a failed step",
        {log::display("task_id", id.to_string()), log::display("error", saved.error().display())});
}

Result<std::optional<OriginMismatch>> Engine::origin_mismatch(const RepoEntry& entry) const {
  OriginMismatch mismatch{
      "", fmt::format("{}/{}", without_trailing_slashes(server_url_), entry.full_name)};
  auto url = entry.git->origin_url();
  if (!url)
    return url.error();
  if (is_clone_of(*url, server_url_, entry.full_name))
    return std::optional<OriginMismatch>{};
  mismatch.origin = without_credentials(*url);
  return std::optional{std::move(mismatch)};
}

Result<void> Engine::check_origin(const RepoEntry& entry) const {
  auto mismatch = origin_mismatch(entry);
  if (!mismatch)
    return mismatch.error();
  if (*mismatch)
    return wrong_origin_refusal(entry.full_name, **mismatch);
  return {};
}

Result<void> Engine::choose_free_branch(const RepoEntry& entry, Task& task) const {
  // Names that slug alike (every name of only non-Latin letters is "task") would share a branch,
  // and the later task's commits would go into the earlier one's pull request. Any branch there
  // is belongs to other work: this copy's, another computer's (on the server only), or a task's
  // whose branch is gone by now.
  auto local = entry.git->list_branches();
  if (!local)
    return local.error();
  auto remote = entry.git->remote_branches(task.branch);
  if (!remote)
    return CoreError::git(fmt::format(
        "no task was started: the server could not be asked which task branches it has ({})",
        remote.error().display()));
  std::set<std::string> taken(local->begin(), local->end());
  taken.insert(remote->begin(), remote->end());
  for (const auto& [id, other] : store_.tasks())
    if (other.repo == task.repo)
      taken.insert(other.branch);
  const std::string slug = task.slug;
  for (unsigned n = 2; taken.contains(task.branch); ++n) {
    task.slug = fmt::format("{}-{}", slug, n);
    task.branch = task_branch_name(user_, task.slug);
  }
  return {};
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
  // The base branch becomes git's start-point argument as it is: refuse a name that git would
  // read as an option (config.toml is not checked when it is read).
  if (auto valid = validate_branch_name(entry->base_branch); !valid)
    return valid.error();
  if (auto origin = check_origin(*entry); !origin)
    return origin.error();
  // A switch refuses some of these and quietly carries others (a rebase stopped for an edit) onto
  // the new branch, where the task's first check-in would meet them.
  if (auto whole = check_no_unfinished_work(*entry->git, RefusedStep::TaskStart); !whole)
    return whole.error();
  Task task = new_task(user_, repo, name);
  if (auto free = choose_free_branch(*entry, task); !free)
    return free.error();
  log::info(log_target, fmt::format("new task: {}", name),
            {log::text("repo", repo), log::display("branch", task.branch)});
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
  auto found = find_task_and_repo(id, paths, false);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  // A submitted or merged task's locks are the poller's to give up at the merge: one taken for
  // it now would be given up while the task still listed it, or never.
  if (task.state != TaskState::Active)
    return CoreError::conflict(
        fmt::format("The task \u201c{}\u201d is {}: files can be checked out only for an active "
                    "task. Start a new task for them.",
                    task.name, task_state_name(task.state)));
  if (auto origin = check_origin(entry); !origin)
    return origin.error();
  auto listed = lock_owners(*entry.lfs);
  if (!listed)
    return listed.error();
  LockOwners owners = std::move(*listed);

  CheckoutResult result;
  std::vector<std::string> taken; // by this request
  for (const auto& path : paths) {
    auto held = owners.find(path);
    if (held == owners.end()) {
      auto locked = entry.lfs->lock(path);
      if (locked) {
        held = owners.insert_or_assign(path, user_).first;
        taken.push_back(path);
      } else {
        // Another check-out of the path came between our listing and our lock (two users in the
        // same second): whoever holds it now is the answer, not git-lfs's "already created lock".
        auto relisted = lock_owners(*entry.lfs);
        if (relisted && relisted->contains(path)) {
          owners = std::move(*relisted);
          held = owners.find(path);
        } else {
          // The locks taken so far stay on the server: record them, or nothing would ever give
          // them up; and where that cannot be written, give them back.
          if (!result.locked.empty()) {
            auto saved = store_.add_task_files(id, result.locked);
            record_after_failure(saved, id);
            if (!saved)
              if (auto kept = give_back(*entry.lfs, taken); !kept.empty())
                log::warn(log_target, "check-out: locks neither recorded nor given back",
                          {log::display("task_id", id.to_string()), log::display("error", kept)});
          }
          return locked.error();
        }
      }
    }
    if (same_user(held->second, user_))
      result.locked.push_back(path);
    else
      result.conflicts.push_back({path, held->second});
  }
  if (auto saved = store_.add_task_files(id, result.locked); !saved) {
    if (taken.empty())
      return saved.error();
    auto kept = give_back(*entry.lfs, taken);
    return CoreError::io(saved.error().display() +
                             (kept.empty() ? ". The locks just taken were given back: nothing was "
                                             "checked out."
                                           : kept),
                         saved.error().causes());
  }
  return result;
}

Result<void> Engine::check_before_commit(const Task& task, const RepoEntry& entry) {
  if (auto origin = check_origin(entry); !origin)
    return origin.error();
  // A commit now would take the conflict markers along.
  if (auto whole = check_no_unfinished_work(*entry.git, RefusedStep::CheckIn); !whole)
    return whole.error();
  // The pull request to open needs its base on the server; one already open has it.
  if (!task.pr_number) {
    auto base = on_server(*entry.git, entry.base_branch);
    if (!base)
      return base.error();
    if (!*base)
      return base_missing_refusal(task.repo, entry.base_branch);
  }
  auto unfiltered = entry.git->lfs_paths_without_filter();
  if (!unfiltered)
    return unfiltered.error();
  if (!unfiltered->empty())
    return lfs_not_set_up_refusal(*unfiltered);
  // What the commit would take, against the server's locks: a project without lock verification
  // would push another user's file, and one with it would be refused only after the commit.
  auto paths = entry.git->paths_to_commit();
  if (!paths)
    return paths.error();
  if (paths->empty())
    return {};
  auto owners = lock_owners(*entry.lfs);
  if (!owners)
    return owners.error();
  std::vector<Conflict> held;
  for (const auto& path : *paths)
    if (auto lock = owners->find(path); lock != owners->end() && !same_user(lock->second, user_))
      held.push_back({path, lock->second});
  if (!held.empty())
    return held_by_others_refusal(held);
  return {};
}

Result<std::uint64_t> Engine::open_pull_request(const Task& task, const RepoEntry& entry,
                                                const std::string& owner, const std::string& repo) {
  const std::string& title = task.name.empty() ? task.slug : task.name;
  auto created = gitea_->create_pull_request(owner, repo, task.branch, entry.base_branch, title,
                                             format_pr_body(task.name));
  if (created)
    return created->number;
  // Gitea keeps one open pull request per pair of branches. The one it has for the task branch
  // is the task's own: opened by a creation whose answer never arrived, or by hand.
  if (created.error().kind() != CoreError::Kind::GiteaApi || created.error().status() != 409)
    return created.error();
  auto open = gitea_->find_open_pull_request(owner, repo, task.branch, entry.base_branch);
  if (!open)
    return open.error();
  if (!*open)
    return created.error();
  log::info(log_target, "the task branch has an open pull request already: it is the task's",
            {log::text("repo", task.repo), log::display("branch", task.branch),
             log::display("pr_number", std::to_string((*open)->number))});
  return (*open)->number;
}

Result<std::uint64_t> Engine::checkin_task(const Uuid& id, const std::string& message) {
  auto found = find_task_and_repo(id);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  if (auto checked = check_before_commit(task, entry); !checked)
    return checked.error();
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
  auto committed = entry.git->commit_all(message);
  if (!committed)
    return committed.error();
  if (auto pushed = entry.git->push("origin", task.branch); !pushed) {
    if (!is_locked_files_refusal(pushed.error()))
      return pushed.error();
    // git-lfs stopped the push before anything was sent. A commit left behind would hold the
    // other user's file where the next check-in's look at the changes no longer sees it.
    CommitUndo commit{*committed, {}};
    if (*committed)
      if (auto undone = entry.git->undo_last_commit(); !undone)
        commit.undo_error = undone.error().display();
    return locked_push_error(pushed.error(), commit);
  }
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
    auto opened = open_pull_request(task, entry, owner, repo);
    if (!opened)
      return opened.error();
    number = *opened;
  }
  if (auto saved = store_.mark_task_submitted(id, number); !saved)
    return saved.error();
  return number;
}

Result<void> Engine::release_files(const Uuid& id, const std::vector<std::string>& paths) {
  auto found = find_task_and_repo(id, paths, true);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  if (!paths.empty())
    if (auto origin = check_origin(entry); !origin)
      return origin.error();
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
  auto found = find_task_and_repo(id, paths, true);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  // A forced unlock breaks anybody's lock: only the task's own paths are reverted.
  for (const auto& path : paths)
    if (!task.files.contains(path))
      return CoreError::config(fmt::format("'{}' is not checked out for this task", path));
  if (!paths.empty()) {
    if (auto origin = check_origin(entry); !origin)
      return origin.error();
    // Restoring from a base branch the copy does not have would fail at the first path.
    auto fetched = entry.git->has_remote_tracking_branch(entry.base_branch);
    if (!fetched)
      return fetched.error();
    if (!*fetched) {
      auto base = on_server(*entry.git, entry.base_branch);
      if (base && !*base)
        return base_missing_refusal(task.repo, entry.base_branch);
      return base_not_fetched_refusal(entry.base_branch);
    }
  }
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
    if (auto restored =
            entry.git->restore_file_from_remote(entry.base_branch, normal_repo_path(path));
        !restored)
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
  if (auto origin = check_origin(*entry); !origin)
    return origin.error();
  return entry->lfs->list_locks();
}

Result<RepoHealth> Engine::repo_health(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  auto health = entry->git->status(entry->base_branch);
  if (!health)
    return health.error();
  auto mismatch = origin_mismatch(*entry);
  if (!mismatch)
    return mismatch.error();
  health->origin_mismatch = std::move(*mismatch);
  // Another repository's branches say nothing of this project's base branch.
  if (health->origin_mismatch)
    health->base_missing.reset();
  auto unfiltered = entry->git->lfs_paths_without_filter();
  if (!unfiltered)
    return unfiltered.error();
  if (!unfiltered->empty())
    health->lfs_not_set_up = LfsNotSetUp{std::move(*unfiltered)};
  return health;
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
  if (auto origin = check_origin(*entry); !origin)
    return origin.error();
  // Checked first: a reset to a branch the server no longer has would switch the copy and then
  // fail half way. Without the server, the reset goes back to the branch as last fetched.
  auto base = on_server(*entry->git, entry->base_branch);
  if (base && !*base)
    return base_missing_refusal(full_name, entry->base_branch);
  if (!base) {
    auto fetched = entry->git->has_remote_tracking_branch(entry->base_branch);
    if (!fetched)
      return fetched.error();
    if (!*fetched)
      return base.error();
  }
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
  for (auto& [name, locks] : reading.repos) {
    if (!locks) {
      outcome.failures.push_back({name, std::nullopt, locks.error()});
      continue;
    }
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
