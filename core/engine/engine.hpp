#pragma once

// The task engine: the registry of repositories with their git / git-lfs adapters, the task store,
// the Gitea client, and every task and repository operation as a blocking call. Engine is not
// thread-safe: it is used only from the jobs of its EngineWorker (engine_worker.hpp), one at a
// time, each job holding it across all of its git, git-lfs and Gitea calls.
//
// Routes of the local API and what their handlers call. Handlers decode the path, query and body
// first, then run the call as one job (EngineWorker::submit), then answer after the job has ended:
// a value as compact JSON (status 200), a CoreError through the error mapping.
//
// clang-format off
//   POST /tasks                     NewTaskReq     start_task(repo, name)       -> Task
//   POST /tasks/:id/checkout        PathsReq       checkout_files(id, paths)    -> CheckoutResult
//   POST /tasks/:id/checkin         CheckinReq     checkin_task(id, message)    -> {"pr_number": n}
//   POST /tasks/:id/release         PathsReq       release_files(id, paths)     -> {"ok": true}
//   POST /tasks/:id/revert          PathsReq       revert_files(id, paths)      -> {"ok": true}
//   GET  /repos/:owner/:repo/locks                 list_repo_locks(full)        -> vector<Lock>
//   GET  /repos/:owner/:repo/health                repo_health(full)            -> RepoHealth
//   GET  /repos/:owner/:repo/branches              list_repo_branches(full)     -> vector<string>
//   GET  /repos/:owner/:repo/files?q=&limit=       search_repo_files(full, q, limit)
//                                                                               -> vector<string>
//   GET  /repos/:owner/:repo/tree?dir=             list_repo_tree(full, dir)    -> vector<TreeEntry>
//   POST /repos/:owner/:repo/reset                 reset_repo(full)             -> {"ok": true}
//   POST /repos/:owner/:repo/branches/delete  BranchReq
//                                                  delete_repo_branch(full, name) -> {"ok": true}
//   where full = repo_full_name(owner, repo).
// clang-format on
//
// GET /tasks does NOT run as a job: it answers the task list that the worker publishes after every
// job (EngineWorker's publisher), so it never waits behind one. Nor do the project routes
// (project_registry.hpp): GET /repos/configured -> list_configured_repos, GET /repos/available ->
// list_available_repos, POST /repos/add -> add_repo (which queues its own short registration job
// without waiting for it).
//
// The poller (poller.hpp) is the only producer of events; no operation here sends one. Its pass
// reads the server outside the engine (sync_pass.hpp): only its plan, apply and release steps
// below run as jobs.

#include "core/engine/poller.hpp"
#include "core/engine/sync_pass.hpp"
#include "core/git/git_backend.hpp"
#include "core/gitea/gitea_backend.hpp"
#include "core/lfs/lfs_backend.hpp"
#include "core/model/records.hpp"
#include "core/model/task.hpp"
#include "core/model/task_store.hpp"
#include "core/result.hpp"
#include "core/util/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindle {

inline constexpr std::string_view engine_log_target = "brindle_core::engine";

// One registered repository. The working-copy path lives in the two backends.
struct RepoEntry {
  std::string full_name;
  std::string base_branch;
  std::shared_ptr<LfsBackend> lfs;
  std::shared_ptr<GitBackend> git;
};

// "{owner}/{repo}" from the two path parameters of the repository routes.
std::string repo_full_name(std::string_view owner, std::string_view repo);
// How many paths a search may return: 40 without a limit, never more than 200.
std::size_t effective_search_limit(std::optional<std::uint64_t> limit);
// "Automated PR for task '{name}' (brindle)."
std::string format_pr_body(std::string_view task_name);

class Engine {
public:
  Engine(std::string user, std::shared_ptr<GiteaBackend> gitea, TaskStore store);
  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;

  const std::string& user() const { return user_; }
  TaskStore& store() { return store_; }
  const TaskStore& store() const { return store_; }

  // Adds the entry, or replaces the one registered under the same full name (whose poller
  // snapshot is kept).
  void register_repo(RepoEntry entry);
  // Exact, case-sensitive lookup; NotFound "repo {}" otherwise.
  Result<RepoEntry> find_repo(std::string_view full_name) const;

  std::vector<Task> list_tasks() const;
  Result<Task> start_task(const std::string& repo, const std::string& name);
  // Check-out, release and revert refuse the whole request, before anything runs, when one of
  // its paths is not a repository path in git's normal form (validate_repo_path).
  Result<CheckoutResult> checkout_files(const Uuid& id, const std::vector<std::string>& paths);
  // Switches to the task branch first when the working copy is elsewhere.
  Result<std::uint64_t> checkin_task(const Uuid& id, const std::string& message);
  // Gives up the locks the user still holds; a path whose lock is gone only leaves the task.
  Result<void> release_files(const Uuid& id, const std::vector<std::string>& paths);
  Result<void> revert_files(const Uuid& id, const std::vector<std::string>& paths);

  Result<std::vector<Lock>> list_repo_locks(const std::string& full_name);
  Result<RepoHealth> repo_health(const std::string& full_name);
  Result<std::vector<std::string>> list_repo_branches(const std::string& full_name);
  Result<std::vector<std::string>> search_repo_files(const std::string& full_name,
                                                     const std::string& q,
                                                     std::optional<std::uint64_t> limit);
  Result<std::vector<TreeEntry>> list_repo_tree(const std::string& full_name,
                                                const std::string& dir);
  Result<void> reset_repo(const std::string& full_name);
  Result<void> delete_repo_branch(const std::string& full_name, const std::string& name);

  // One poller pass: lock changes of every repository, then the merged pull requests of the
  // submitted tasks. A repository or task that fails is reported and skipped; the rest goes on.
  // All its steps at once, the engine held throughout: for callers that own the engine outright.
  // The service's poller runs the same steps with the server reads outside (run_sync_pass).
  PassOutcome sync_changes();

  // The steps of a pass (sync_pass.hpp).
  SyncPlan plan_sync() const;
  SyncApplied apply_sync(SyncReading reading);
  // Unlocks the path unless an open task of the repository holds it by now. A failure only
  // leaves the lock for a later pass.
  void release_merged_lock(const LockRelease& release);

private:
  using LockSet = std::set<std::pair<std::string, std::string>>; // (path, owner)

  Result<Task> find_task(const Uuid& id) const;
  // The task and the repository it belongs to.
  Result<std::pair<Task, RepoEntry>> find_task_and_repo(const Uuid& id) const;
  // Records a partial outcome after a failed step; the step's own error is what the caller
  // returns, so a failed save is only logged.
  void record_after_failure(Result<bool> saved, const Uuid& id);

  std::string user_;
  TaskStore store_;
  std::shared_ptr<GiteaBackend> gitea_;
  std::unordered_map<std::string, RepoEntry> repos_;
  std::unordered_map<std::string, LockSet> lock_snapshots_;
};

} // namespace brindle
