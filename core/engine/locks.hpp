#pragma once

// The lock helpers every operation builds on. The server is the truth for locks: each of these
// reads or changes the server's locks through git-lfs and never reports a lock given up that was
// not, nor gives up a lock that is somebody else's.

#include "core/gitea/gitea_backend.hpp"
#include "core/lfs/lfs_backend.hpp"
#include "core/model/pending_release.hpp"
#include "core/model/records.hpp"
#include "core/model/task.hpp"
#include "core/model/task_store.hpp"
#include "core/result.hpp"
#include "core/util/time.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brindle {

using LockOwners = std::unordered_map<std::string, std::string>; // path -> owner

// Whether a task of the repository that is not merged yet, or whose merge left its work out and so
// keeps its locks, holds the path (under any spelling an older build recorded).
bool open_task_holds(const TaskStore& store, const std::string& repo, const std::string& path);

// Another task of the same repository, not merged yet, that lists the path: its lock is that
// task's too, so it is neither taken for `task` nor given up for it.
const Task* other_open_task_holding(const TaskStore& store, const Task& task,
                                    const std::string& path);

// Gives up the path's lock if `user` holds it, whatever the working copy holds of the file. The
// server is asked about the path itself, never trusted from a listing that may have shifted
// between its pages; the unlock goes by the lock's id, so a lock somebody else took on the path
// meanwhile is never forced. Yields whether there was a lock of the user's.
Result<bool> give_up_own_lock_at(LfsBackend& lfs, const std::string& path, const std::string& user);

// Who holds each locked path, from one strict listing: a listing the server did not answer
// properly is an error, never "no locks".
Result<LockOwners> lock_owners(LfsBackend& lfs);

// The owners of the locks the paths may have: nothing to give up needs no listing, so a server
// that is down then fails nothing.
Result<LockOwners> lock_owners_for(LfsBackend& lfs, const std::vector<std::string>& paths);

// Gives up the path's lock if `user` holds it, and forgets it, so that a path listed twice is
// unlocked once. A free path has nothing to give up, and a lock somebody else has taken is
// theirs and stays. A path an older build recorded ("./y.psd") is looked up, and unlocked, under
// the name git-lfs gave its lock. Yields whether there was a lock of the user's.
Result<bool> give_up_own_lock(LfsBackend& lfs, LockOwners& owners, const std::string& path,
                              const std::string& user, bool force);

// Locks a check-out took but cannot record would have no owner after a restart: they are given
// back. Yields, for an error text, what could not be given back and how to do that by hand.
std::string give_back(LfsBackend& lfs, const std::vector<std::string>& taken);

// Whether the lock was taken before `merge`. Where either time cannot be read the lock counts
// as older: the lock listing is all there is to go by then. The server's times go by whole
// seconds, so one taken within the merge's second counts as older too: a check-out, check-in
// and merge can all fall in one second, whereas a lock taken again on the task's file needs the
// task's own lock given up first, and that by hand, in the very second of the merge.
bool taken_before(const Lock& lock, std::optional<Timestamp> merge);

// The locks of the user's that the task held when its pull request was merged: those this
// pass's listing (read before the pull request) shows on its files, if taken before the merge.
std::vector<PendingRelease> locks_held_at_merge(const Task& task, const std::vector<Lock>& locks,
                                                const PullRequest& pr, const std::string& user);

} // namespace brindle
