#pragma once

// The task engine: the registry of repositories with their git / git-lfs adapters, the task store,
// the Gitea client, and every task and repository operation as a blocking call. Engine is not
// thread-safe: it is used only from the jobs of its EngineWorker (engine_worker.hpp), one at a
// time, each job holding it across all of its git, git-lfs and Gitea calls.
//
// Operations report failure as a CoreError; one that works through several paths stops at the
// first failure without undoing the steps before it. None of them sends an event: the poller
// (poller.hpp) is the only producer of events. Its pass reads the server outside the engine
// (sync_pass.hpp): only its plan, apply and release steps below run as jobs.
//
// The operations live in files named after them beside engine.cpp (task_start, checkout,
// checkin, release_and_revert, repo_queries, repo_maintenance, sync_steps for the poller's steps,
// open_task_locks for the locks of open tasks as the server shows them); the lock helpers they
// share, with what each promises, in locks.hpp.

#include "core/engine/poller.hpp"
#include "core/engine/sync_pass.hpp"
#include "core/engine/task_server_view.hpp"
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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brindle {

// One registered repository. The working-copy path lives in the two backends.
struct RepoEntry {
  std::string full_name;
  std::string base_branch;
  std::shared_ptr<LfsBackend> lfs;
  std::shared_ptr<GitBackend> git;
};

// What a repository's health is read from besides its working copy: the repository and what the
// last contacts with the server said of it. The engine hands it out (health_sources) after every
// job, so that health is read beside the engine's queue and never waits behind a job that waits
// on the server.
struct RepoHealthSource {
  RepoEntry entry;
  std::string server_url; // the configured server
  std::optional<BaseMissing> base_missing;
  std::optional<ServerUnreachable> unreachable;
  bool remote_missing = false;
};

// The working copy's health from the copy and `source`. Local reads only, none of which takes
// git's optional locks: safe beside a job that works in the same copy.
Result<RepoHealth> read_repo_health(const RepoHealthSource& source);
// How the working copy's origin differs from the project's repository on `server_url`; nothing
// when it is that repository.
Result<std::optional<OriginMismatch>> origin_mismatch(const RepoEntry& entry,
                                                      std::string_view server_url);
// Where git-lfs in the copy would take its locks, when that is not the project's repository.
Result<std::optional<LfsEndpointMismatch>> lfs_endpoint_mismatch(const RepoEntry& entry,
                                                                 std::string_view server_url);

// NotFound for a repository that is not registered.
CoreError repo_not_found(std::string_view full_name);

// A repository's full name "{owner}/{repo}" from its two parts.
std::string repo_full_name(std::string_view owner, std::string_view repo);
// How many paths a search may return: 40 without a limit, never more than 200.
std::size_t effective_search_limit(std::optional<std::uint64_t> limit);
// "Automated PR for task '{name}' (brindle)."
std::string format_pr_body(std::string_view task_name);

class Engine {
public:
  // `server_url` is the configured server: every registered working copy must be a clone of its
  // repository there.
  Engine(std::string user, std::shared_ptr<GiteaBackend> gitea, TaskStore store,
         std::string server_url);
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
  // A new Active task on the branch "wip/{user}/{slug}" of the repository, after deleting its
  // earlier Active tasks that hold no paths (refused while one with paths remains). A branch
  // that exists already, here or on the server (as fetched), or that a task has, belongs to other
  // work: the slug then takes the first free suffix "-2", "-3"… The branch starts from the
  // server's base as a bounded fetch brings it; with the server away or silent, from the copy's
  // own base branch (logged). A base the server no longer has is refused as check-in refuses it.
  Result<Task> start_task(const std::string& repo, const std::string& name);
  // Check-out, release and revert refuse the whole request, before anything runs, when one of
  // its paths is not a repository path in git's normal form (validate_repo_path); release and
  // revert take a path the task already records as it is (an older build recorded any form).
  // Lock owners are compared with the user as Gitea compares names: without regard to case.
  //
  // Check-out takes files only for an Active task (Conflict otherwise), and no path another open
  // task of the repository holds (Conflict naming that task). It locks the free paths, in
  // order; a path someone else holds is a conflict, also when their lock came between the
  // listing and ours. Locks it took are recorded in the task, or, when tasks.json cannot be
  // written, given back. A path the server's base has newer than the copy is brought up to date
  // once locked; where the copy has changes to it, the whole request is refused first.
  Result<CheckoutResult> checkout_files(const Uuid& id, const std::vector<std::string>& paths);
  // Commits, pushes and opens (or re-reads) the pull request; the task becomes Submitted with
  // its number. Switches to the task branch first when the working copy is elsewhere. Refuses,
  // before anything is changed, a copy with a merge or conflicts left unfinished, without Git LFS
  // where a changed file needs it, with changed files that other users hold, or whose base branch
  // the server no longer has. A pull request the server already has for the task branch (its
  // creation's answer was lost, or someone opened it by hand) becomes the task's.
  Result<std::uint64_t> checkin_task(const Uuid& id, const std::string& message);
  // A merged task whose pull request lacks the commit it last pushed (unmerged_work) goes on as a
  // new Active task, on a branch of its own made from the old task's branch (which has the work),
  // with the old task's files and their locks, which the old task gives up to it. Refused as a
  // task start is, and for any other task (Conflict).
  Result<Task> restart_unmerged_task(const Uuid& id);
  // Gives up the locks the user still holds, whatever the copy holds, and leaves the files; a
  // path whose lock is gone, or somebody else's, only leaves the task, and so does one another
  // open task of the repository still lists (its lock stays). The server is asked about each
  // path itself before a lock counts as gone.
  Result<void> release_files(const Uuid& id, const std::vector<std::string>& paths);
  // Restores each of the task's paths as the remote base branch has it (removes it where the
  // branch has none) and gives up its lock as release_files does.
  Result<void> revert_files(const Uuid& id, const std::vector<std::string>& paths);

  // The repository's LFS locks, as git-lfs lists them.
  Result<std::vector<Lock>> list_repo_locks(const std::string& full_name);
  // The working copy's branch, changes, and distance from the remote base branch; and what
  // stops work there: another origin, Git LFS missing for changed files, the base branch gone.
  // read_repo_health of health_source.
  Result<RepoHealth> repo_health(const std::string& full_name) const;
  // What the repository's health is read from; NotFound for a repository not registered.
  Result<RepoHealthSource> health_source(const std::string& full_name) const;
  // Every registered repository's, by full name.
  std::unordered_map<std::string, RepoHealthSource> health_sources() const;
  Result<std::vector<std::string>> list_repo_branches(const std::string& full_name);
  // Tracked paths containing `q`, ignoring case (effective_search_limit of them at most).
  Result<std::vector<std::string>> search_repo_files(const std::string& full_name,
                                                     const std::string& q,
                                                     std::optional<std::uint64_t> limit);
  // One folder's entries: directories first, then by lower-cased name.
  Result<std::vector<TreeEntry>> list_repo_tree(const std::string& full_name,
                                                const std::string& dir);
  // The working copy forced back to the remote base branch, untracked files removed; refused,
  // with nothing changed, when there is no such branch to go back to.
  Result<void> reset_repo(const std::string& full_name);
  Result<void> delete_repo_branch(const std::string& full_name, const std::string& name);

  // One poller pass: lock changes of every repository, then the merged pull requests of the
  // submitted tasks. A repository or task that fails is reported and skipped; the rest goes on.
  // All its steps at once, the engine held throughout: for callers that own the engine outright.
  // The service's poller runs the same steps with the server reads outside (run_sync_pass).
  PassOutcome sync_changes();

  const TaskServerView& server_view() const { return server_view_; }

  // The steps of a pass (sync_pass.hpp). The plan leaves out, and logs, a project whose working
  // copy cannot be read or is a clone of another repository: once when that starts, once when
  // it ends.
  SyncPlan plan_sync();
  SyncApplied apply_sync(SyncReading reading);
  // Gives up the release's lock, by its id, unless the release has been settled or an open task
  // of the repository holds the path by now. A failure leaves it for a later pass.
  void release_merged_lock(const PendingRelease& release);
  // Locks the file again for its task, if the task is still active and lists it: the server
  // decides who gets a free lock, so one somebody took since is reported, never forced.
  void take_lost_lock(const LostLock& lost);

private:
  using LockSet = std::set<std::pair<std::string, std::string>>; // (path, owner)

  Result<Task> find_task(const Uuid& id) const;
  // The task and the repository it belongs to.
  Result<std::pair<Task, RepoEntry>> find_task_and_repo(const Uuid& id) const;
  // The same for an operation on some paths of the task, which are all checked first; with
  // `recorded_pass`, a path the task records passes unchecked.
  Result<std::pair<Task, RepoEntry>> find_task_and_repo(const Uuid& id,
                                                        const std::vector<std::string>& paths,
                                                        bool recorded_pass) const;
  // The lock a pending release is to give up, as this listing shows it; none when it is gone.
  // `merged_at` is the server's time of the merge, for a release without a lock id.
  std::optional<Lock> lock_to_release(const PendingRelease& pending, const std::vector<Lock>& locks,
                                      const std::optional<std::string>& merged_at) const;
  // A merged pull request of the task that does not bring the commit the task last pushed to the
  // base branch (or one not known to): the task keeps its locks. True when the merge is not to
  // give them up.
  bool keep_locks_of_unmerged_work(const Task& task, const SyncPlan::Pull& pull,
                                   const std::optional<Result<bool>>& base_has_pushed,
                                   PassOutcome& outcome);
  // The pass's locks (`free`: paths the server confirmed free) as the task list's view, and what
  // they say about the active tasks' files: the lost locks to take again, and a WARN, once, for
  // each file somebody else holds.
  void apply_lock_view(const std::string& repo, const std::vector<Lock>& locks,
                       const std::set<std::string>& free, std::vector<LostLock>& lost);
  // The locks a check-out took, for the task list until the next listing.
  void note_locks_taken(const std::string& repo, const std::vector<std::string>& paths);
  // A file of an active task that somebody else holds, logged the first time it is seen so.
  void report_held_elsewhere(const Task& task, const std::string& path, const std::string& owner);
  // Records a partial outcome after a failed step; the step's own error is what the caller
  // returns, so a failed save is only logged.
  void record_after_failure(Result<bool> saved, const Uuid& id);

  // Refuses an operation that talks to the server from a clone of another repository, or from
  // one whose Git LFS locks would go elsewhere.
  Result<void> check_origin(const RepoEntry& entry) const;
  // The task's branch moved to the first free name (start_task), from what the copy knows of
  // the server's branches: asking the server would make a start wait on it.
  Result<void> choose_free_branch(const RepoEntry& entry, Task& task) const;
  // Keeps what a bounded fetch of the repository's base learnt of the server, for health.
  void note_fetch(const RepoEntry& entry, const BaseFetch& fetch);
  // Check-out's refusal of paths another open task of the repository holds.
  Result<void> check_not_in_other_task(const Task& task,
                                       const std::vector<std::string>& paths) const;
  // Of the paths, those the server's base (fetched now, within the stall limit) has newer than
  // the copy; refused, before any lock is taken, where the copy has changes of its own to one.
  Result<std::vector<std::string>> newer_on_server(const RepoEntry& entry,
                                                   const std::vector<std::string>& paths);
  // The check-in's refusals, before anything is changed.
  Result<void> check_before_commit(const Task& task, const RepoEntry& entry);
  // Refuses a check-in whose push would publish a change to a file someone else holds.
  Result<void> check_published_paths(const Task& task, const RepoEntry& entry);
  // The pull request of a task that has none: created, or the open one of its branch adopted.
  Result<std::uint64_t> open_pull_request(const Task& task, const RepoEntry& entry,
                                          const std::string& owner, const std::string& repo);

  std::string user_;
  std::string server_url_;
  TaskStore store_;
  std::shared_ptr<GiteaBackend> gitea_;
  std::unordered_map<std::string, RepoEntry> repos_;
  std::unordered_map<std::string, LockSet> lock_snapshots_;
  // What the last contact with the server said of each repository: health reads it from here
  // rather than asking the server.
  struct ServerContact {
    std::optional<BaseMissing> base_missing;
    std::optional<ServerUnreachable> unreachable;
    std::chrono::steady_clock::time_point noted_at{}; // when the last fetch said so
  };
  std::unordered_map<std::string, ServerContact> contacts_;
  TaskServerView server_view_;
  std::set<std::string> skipped_repos_;                 // by the poller, each logged when it began
  std::map<std::string, std::string> reported_holders_; // "task id\npath" -> holder logged
  // Projects whose server answered, at the last failed listing, that it has no such repository.
  std::unordered_set<std::string> remote_missing_;
};

} // namespace brindle
