#pragma once

// One poller pass in three steps, so that no server call ever runs while the engine is held:
//
//   1. plan   (a short engine job): what to ask the server, copied out of the engine;
//   2. read   (outside the engine): the lock listings and the pull requests, as long as they take,
//             and for a merged one whether the base branch has what its task last pushed;
//   3. apply  (a short engine job): the answers checked against the engine as it is by then,
//             lock events, merged tasks closed with the locks they still hold recorded, and the
//             pending releases settled or chosen to be made;
//
// then each release as an engine job of its own, because a release is a server write that must
// not race a check-out (below). The events are the pass's outcome, sent after it has ended.
//
// Between the read and the apply the engine may have moved on (a task checked in, a file checked
// out or released, a repository added). The apply therefore trusts only what the server said and
// re-reads everything else from the engine; a pull request reading about a task that is no longer
// the one asked about is dropped.
//
// Releases. A merged task gives up the locks it held at its merge, and no other: the apply reads
// them from the same pass's listing, which was read before the pull request (a lock taken after
// the merge, by the server's clocks, is left alone), and records them with the merge in
// tasks.json (PendingRelease). A merge is acted on only by a pass that could list the
// repository's locks. Each later pass settles the records whose lock its listing no longer shows
// and retries the others, by lock id, so a lock the user takes again on the same path is never
// given up. An unlock is a server call: run inside the apply it would hold the engine for as long
// as the server takes. Each runs as a job of its own, so a hung unlock holds the queue for one
// child's stall limit at most, and user operations that queued meanwhile go first. Each release
// job first checks that no open task of the repository holds the path: a check-out that found
// the lock already the user's recorded it without taking a new one, and releasing it then would
// leave that task without its lock.
//
// Absence from one listing is no proof that a lock is gone: a listing served in pages misses a
// lock that moved onto a page already read. Whatever a pass would conclude from a path's absence
// (a lock released, a merged task's file that held none, a pending release settled, an active
// task's file that lost its lock) waits for the server's answer about that path alone; a path
// that was not asked about, or whose answer failed, counts as unknown and changes nothing.
//
// Lost locks. An active task's file that the server confirms free (another PC of the same user
// gave its lock up at a merge, or the service ended after an unlock but before forgetting the
// path) is locked again for the task, each lock a job of its own like a release. One that
// somebody else holds is reported: the task list shows the holder, and the log names them once.

#include "core/engine/poller.hpp"
#include "core/engine/server_reads.hpp"
#include "core/error.hpp"
#include "core/git/git_backend.hpp"
#include "core/gitea/gitea_backend.hpp"
#include "core/lfs/lfs_backend.hpp"
#include "core/model/pending_release.hpp"
#include "core/model/records.hpp"
#include "core/result.hpp"
#include "core/util/uuid.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class Engine;

// What a pass asks the server: every registered repository's locks, and the pull request of
// every submitted task that has one.
struct SyncPlan {
  struct Repo {
    std::string name;
    std::shared_ptr<LfsBackend> lfs;
    // Paths whose absence from the listing would change something, most needed first: pending
    // releases, active tasks' files, then the locks the last pass saw.
    std::vector<std::string> watched;
  };
  struct Pull {
    Uuid task_id;
    std::string repo;
    std::uint64_t number = 0;
    // The commit the task last pushed, and where to look for it once the pull request is merged.
    std::optional<std::string> pushed_commit;
    std::string base_branch;
    std::shared_ptr<GitBackend> git;
    std::vector<std::string> files; // as the server names them; asked about if it was merged
  };
  std::shared_ptr<GiteaBackend> gitea;
  std::vector<Repo> repos;
  std::vector<Pull> pulls;
};

// What the server answered, in the plan's order.
struct SyncReading {
  struct RepoLocks {
    std::string name;
    Result<std::vector<Lock>> locks;
    // The server's answers about single paths that the listing did not show.
    std::map<std::string, Result<std::optional<Lock>>> asked;
    // After a failed listing, whether the server still has the repository (none: not known).
    std::optional<bool> repo_exists = std::nullopt;
    // When the listing was asked for: an answer says nothing of what failed after it was asked.
    std::chrono::steady_clock::time_point asked_at{};
  };
  struct PullState {
    SyncPlan::Pull pull;
    Result<PullRequest> answer; // or why it could not be read
    // For a merged pull request of a task that recorded its pushed commit: whether the server's
    // base branch, fetched after the merge was read, contains it (or why that is unknown).
    std::optional<Result<bool>> base_has_pushed = std::nullopt;
  };
  std::vector<RepoLocks> repos;
  std::vector<PullState> pulls;
};

// An active task's file whose lock the server confirmed gone: to be locked again for the task.
struct LostLock {
  Uuid task_id;
  std::string repo;
  std::string path; // as the server names it
  friend bool operator==(const LostLock&, const LostLock&) = default;
};

// What the apply step found: the pass's events and failures, the releases still to make (each
// with the id of the lock to give up), and the lost locks to take again.
struct SyncApplied {
  PassOutcome outcome;
  std::vector<PendingRelease> releases;
  std::vector<LostLock> lost;
};

// How many paths missing from a repository's listing one pass asks the server about; the rest
// stay unknown until a later pass. A listing that lost a page would otherwise cost a question
// for every lock on it.
inline constexpr std::size_t max_path_questions = 64;

// Step 2: blocks on git-lfs and the server, reading side by side (ServerReads). Touches nothing
// of the engine. With a `limit`, what has not answered within it reads as a failure of its
// repository or task for this pass, and goes on in `reads`.
SyncReading read_server(const SyncPlan& plan);
SyncReading read_server(const SyncPlan& plan, ServerReads& reads,
                        std::chrono::steady_clock::duration limit);

// Runs `job` on the engine: at once when the caller holds it, as a queued job otherwise.
using EngineAccess = std::function<void(const std::function<void(Engine&)>& job)>;

// One whole pass, each engine step through `with_engine`. The poller keeps its `reads` from pass
// to pass, so that a project whose server hangs holds no pass longer than `read_limit`.
PassOutcome run_sync_pass(const EngineAccess& with_engine);
PassOutcome run_sync_pass(const EngineAccess& with_engine, ServerReads& reads,
                          std::chrono::steady_clock::duration read_limit);

} // namespace brindle
