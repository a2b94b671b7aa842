#pragma once

// One poller pass in three steps, so that no server call ever runs while the engine is held:
//
//   1. plan   (a short engine job): what to ask the server, copied out of the engine;
//   2. read   (outside the engine): the lock listings and the pull requests, as long as they take;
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

#include "core/engine/poller.hpp"
#include "core/engine/server_reads.hpp"
#include "core/error.hpp"
#include "core/gitea/gitea_backend.hpp"
#include "core/lfs/lfs_backend.hpp"
#include "core/model/pending_release.hpp"
#include "core/model/records.hpp"
#include "core/result.hpp"
#include "core/util/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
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
  };
  struct Pull {
    Uuid task_id;
    std::string repo;
    std::uint64_t number = 0;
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
    // After a failed listing, whether the server still has the repository (none: not known).
    std::optional<bool> repo_exists = std::nullopt;
  };
  struct PullState {
    SyncPlan::Pull pull;
    Result<PullRequest> answer; // or why it could not be read
  };
  std::vector<RepoLocks> repos;
  std::vector<PullState> pulls;
};

// What the apply step found: the pass's events and failures, and the releases still to make
// (each with the id of the lock to give up).
struct SyncApplied {
  PassOutcome outcome;
  std::vector<PendingRelease> releases;
};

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
