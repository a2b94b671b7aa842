/*
 * Works out which file locks belong to a task or user and gives them up through the LFS backend.
 * Task files are brought to a normal form before they are compared, since one file may be recorded
 * under several spellings. The give_up functions check the owner first, one by asking the server
 * about a single path, the other from an owner map that a series of releases can share; give_back
 * unlocks the paths it is handed without that check.
 */
#include "core/engine/locks.hpp"

#include "core/model/repo_path.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brindle {

// Only the recorded files are normalized here: `path` is compared as given, so it must already be
// in normal form.
bool open_task_holds(const TaskStore& store, const std::string& repo, const std::string& path) {
  return std::ranges::any_of(store.tasks(), [&](const auto& entry) {
    const Task& task = entry.second;
    return task.repo == repo && (task.state != TaskState::Merged || task.unmerged_work) &&
           std::ranges::any_of(task.files,
                               [&](const auto& f) { return normal_repo_path(f) == path; });
  });
}

// Unlike open_task_holds, a merged task does not count here even if its unmerged_work is set.
const Task* other_open_task_holding(const TaskStore& store, const Task& task,
                                    const std::string& path) {
  const std::string named = normal_repo_path(path);
  for (const auto& [id, other] : store.tasks())
    if (id != task.id && other.repo == task.repo && other.state != TaskState::Merged &&
        std::ranges::any_of(other.files,
                            [&](const auto& f) { return normal_repo_path(f) == named; }))
      return &other;
  return nullptr;
}

Result<bool> give_up_own_lock_at(LfsBackend& lfs, const std::string& path,
                                 const std::string& user) {
  const std::string named = normal_repo_path(path);
  auto lock = lfs.lock_of(named);
  if (!lock)
    return lock.error();
  // No lock at all and somebody else's lock both yield false, which is not an error; a failed
  // query was returned above.
  if (!*lock || !same_user((*lock)->owner, user))
    return false;
  // Forced: git-lfs refuses to give up the lock of a file with changes, and release leaves the
  // file as it is. The id is this lock's, which is the user's.
  if (auto unlocked = lfs.unlock_id((*lock)->id, true); !unlocked)
    return unlocked.error();
  return true;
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

// `owners` is the caller's snapshot and is not read again here, so a lock taken since the listing
// is not seen.
Result<bool> give_up_own_lock(LfsBackend& lfs, LockOwners& owners, const std::string& path,
                              const std::string& user, bool force) {
  const std::string named = normal_repo_path(path);
  auto held = owners.find(named);
  if (held == owners.end() || !same_user(held->second, user))
    return false;
  if (auto unlocked = lfs.unlock(named, force); !unlocked)
    return unlocked.error();
  // Forgotten only after the unlock succeeded: after a failure the entry stays, and a later call
  // tries again.
  owners.erase(held);
  return true;
}

// A failed unlock does not stop the loop, so the remaining paths are still tried. Each failure
// adds a part starting with "; ", ready to follow an error text; the result is empty when all went
// back.
std::string give_back(LfsBackend& lfs, const std::vector<std::string>& taken) {
  std::string kept;
  for (const auto& path : taken)
    if (auto unlocked = lfs.unlock(path, false); !unlocked)
      kept += fmt::format("; the lock on '{}' could not be given back ({}): give it up with `git "
                          "lfs unlock -- {}` in the working copy",
                          path, unlocked.error().display(), path);
  return kept;
}

bool taken_before(const Lock& lock, std::optional<Timestamp> merge) {
  auto taken = lock.locked_at ? parse_rfc3339(*lock.locked_at) : std::nullopt;
  // A lock taken at 10:00:05 counts as before a merge at 10:00:05, one taken at 10:00:06 does not.
  return !taken || !merge || *taken <= *merge;
}

std::vector<PendingRelease> locks_held_at_merge(const Task& task, const std::vector<Lock>& locks,
                                                const PullRequest& pr, const std::string& user) {
  std::unordered_map<std::string, const Lock*> by_path;
  for (const auto& lock : locks)
    by_path.insert_or_assign(lock.path, &lock);
  // Without a readable merge time this stays empty, and taken_before then accepts each of the
  // user's locks on the task's files.
  auto merged = pr.merged_at ? parse_rfc3339(*pr.merged_at) : std::nullopt;
  std::vector<PendingRelease> held;
  for (const auto& file : task.files) {
    std::string named = normal_repo_path(file);
    auto lock = by_path.find(named);
    if (lock != by_path.end() && same_user(lock->second->owner, user) &&
        taken_before(*lock->second, merged))
      held.push_back({task.id, task.repo, std::move(named), lock->second->id, pr.merged_at});
  }
  return held;
}

} // namespace brindle
