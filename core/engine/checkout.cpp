// Check-out: the files' locks taken for an active task, and recorded, or given back.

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
    if (same_user(held->second, user_)) {
      // Not an error, yet worth knowing: the lock is the user's from elsewhere (another PC, or
      // `git lfs lock` by hand), and whatever holds it there may give it up.
      if (std::ranges::find(taken, path) == taken.end() &&
          !open_task_holds(store_, task.repo, path))
        log::warn(log_target,
                  "check-out: the lock is already yours but no task on this PC holds it (another "
                  "PC, or a lock taken by hand); it is this task's now",
                  {log::text("repo", task.repo), log::display("task_id", id.to_string()),
                   log::text("path", path)});
      result.locked.push_back(path);
    } else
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
  note_locks_taken(task.repo, result.locked);
  return result;
}

} // namespace brindle
