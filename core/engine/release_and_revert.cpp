// Giving files of a task up: released as they are, or reverted to the base branch first.

#include "core/engine/engine.hpp"

#include "core/engine/copy_checks.hpp"
#include "core/engine/locks.hpp"
#include "core/engine/unsaved_step.hpp"
#include "core/engine/work_refusals.hpp"
#include "core/log.hpp"
#include "core/model/repo_path.hpp"

#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

} // namespace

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
    return done_on_server_but_not_saved(saved.error(),
                                        paths.size() == 1
                                            ? "The lock on " + path_list(paths) + " was given up"
                                            : "The locks on " + path_list(paths) + " were given up",
                                        "release");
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
    return done_on_server_but_not_saved(
        saved.error(),
        paths.size() == 1 ? path_list(paths) + " was restored and its lock given up"
                          : path_list(paths) + " were restored and their locks given up",
        "revert");
  return {};
}

} // namespace brindle
