// Check-out: the files' locks taken for an active task, and recorded, or given back; each file
// as the server's base has it.

#include "core/engine/engine.hpp"

#include "core/engine/locks.hpp"
#include "core/log.hpp"
#include "core/util/text.hpp"

#include "core/util/json.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

// On Windows "art/map.psd" opens the tracked "Art/Map.psd": a lock under the other spelling would
// leave the file everybody works on free. The whole request is refused before anything is taken.
Result<void> check_tracked_spelling(GitBackend& git, const std::vector<std::string>& paths) {
  auto tracked = git.tracked_ignoring_case(paths);
  if (!tracked)
    return tracked.error();
  for (const auto& path : paths) {
    if (std::ranges::find(*tracked, path) != tracked->end())
      continue;
    auto other = std::ranges::find_if(
        *tracked, [&](const std::string& t) { return equal_ignoring_ascii_case(t, path); });
    if (other != tracked->end())
      return CoreError::config(fmt::format(
          "invalid path {}: it differs only in letter case from {}, which the repository tracks "
          "(on Windows both are one file). Nothing was checked out. Check out {} instead.",
          dump_json(Json(path)), dump_json(Json(*other)), dump_json(Json(*other))));
  }
  return {};
}

std::string quoted_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths)
    out += (out.empty() ? "'" : ", '") + path + "'";
  return out;
}

} // namespace

Result<void> Engine::check_not_in_other_task(const Task& task,
                                             const std::vector<std::string>& paths) const {
  for (const auto& path : paths) {
    const Task* other = other_open_task_holding(store_, task, path);
    if (!other)
      continue;
    // The lock is already the user's, so the server would say "locked"; but the copy lacks that
    // task's changes, and giving the file up here would give up that task's lock too.
    const std::string advice =
        other->state == TaskState::Submitted
            ? "Its pull request is not merged yet: check the file out again once it is, so that "
              "your copy has its changes."
            : "Release it there, or check it in there and check it out again once that is merged.";
    return CoreError::conflict(fmt::format("'{}' is checked out in the task \u201c{}\u201d, "
                                           "which is {}: nothing was checked out. {}",
                                           path, other->name,
                                           to_lower(task_state_name(other->state)), advice));
  }
  return {};
}

Result<std::vector<std::string>> Engine::newer_on_server(const RepoEntry& entry,
                                                         const std::vector<std::string>& paths) {
  // Bounded: a server that is away or silent leaves the base as last fetched, and the lock that
  // follows meets the same server.
  note_fetch(entry, entry.git->fetch_base(entry.base_branch, ""));
  auto fetched = entry.git->has_remote_tracking_branch(entry.base_branch);
  if (!fetched)
    return fetched.error();
  if (!*fetched)
    return std::vector<std::string>{};
  auto newer = entry.git->newer_on_remote(entry.base_branch, paths);
  if (!newer)
    return newer.error();
  if (newer->empty())
    return newer;
  auto changed = entry.git->paths_to_commit();
  if (!changed)
    return changed.error();
  std::vector<std::string> mixed;
  for (const auto& path : *newer)
    if (std::ranges::find(*changed, path) != changed->end())
      mixed.push_back(path);
  if (!mixed.empty())
    return CoreError::conflict(fmt::format(
        "The server has a newer version of {} than your working copy, which has changes of its "
        "own to {}: nothing was checked out. Keep a copy of your changes elsewhere, undo them "
        "(or use Reset to clean), and check out again: the server's version then comes with the "
        "lock.",
        quoted_list(mixed), mixed.size() == 1 ? "it" : "them"));
  return newer;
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
  if (auto spelled = check_tracked_spelling(*entry.git, paths); !spelled)
    return spelled.error();
  if (auto free = check_not_in_other_task(task, paths); !free)
    return free.error();
  auto newer = newer_on_server(entry, paths);
  if (!newer)
    return newer.error();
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
  // The lock is the user's now, so the server's version cannot move on under it: the copy gets
  // it before the user starts work on an older one.
  for (const auto& path : result.locked) {
    if (std::ranges::find(*newer, path) == newer->end())
      continue;
    log::info(log_target, "check-out: the server's newer version brought into the copy",
              {log::text("repo", task.repo), log::text("path", path)});
    if (auto restored = entry.git->restore_file_from_remote(entry.base_branch, path); !restored)
      return CoreError::git(
          fmt::format("'{}' is checked out, but the server's newer version of it could not be put "
                      "in your working copy ({}). Revert the file to get it.",
                      path, restored.error().display()));
  }
  note_locks_taken(task.repo, result.locked);
  return result;
}

} // namespace brindle
