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

namespace {

// What becomes of a path that leaves a task: the lock another open task still lists stays for
// that task; otherwise the user's own lock is given up. Yields whether the path may leave.
Result<void> give_up_for_task(LfsBackend& lfs, const TaskStore& store, const Task& task,
                              const std::string& path, const std::string& user,
                              std::string_view step) {
  if (const Task* other = other_open_task_holding(store, task, path)) {
    log::info(
        log_target, fmt::format("{}: the lock stays for the task that still lists the file", step),
        {log::text("repo", task.repo), log::text("path", path), log::text("task", other->name)});
    return {};
  }
  auto given_up = give_up_own_lock_at(lfs, path, user);
  if (!given_up)
    return given_up.error();
  if (!*given_up)
    log::info(log_target, fmt::format("{}: the lock is no longer held", step),
              {log::text("repo", task.repo), log::text("path", path)});
  return {};
}

} // namespace

Result<void> Engine::release_files(const Uuid& id, const std::vector<std::string>& paths) {
  auto found = find_task_and_repo(id, paths, true);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  if (!paths.empty())
    if (auto origin = check_origin(entry); !origin)
      return origin.error();

  std::vector<std::string> released;
  for (const auto& path : paths) {
    // A lock the user no longer holds (an administrator broke it, or the service ended between
    // the unlock and the save) has nothing left to give up: the path only leaves the task.
    auto given_up = give_up_for_task(*entry.lfs, store_, task, path, user_, "release");
    if (!given_up) {
      // Paths given up so far no longer belong to the task.
      if (!released.empty())
        record_after_failure(store_.remove_task_files(id, released), id);
      return given_up.error();
    }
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
    // The files as the server has them now, within the stall limit; as last fetched otherwise.
    auto fetched = entry.git->fetch_base(entry.base_branch, "");
    note_fetch(entry, fetched);
    if (fetched.outcome == BaseFetch::Outcome::BaseMissing)
      return base_missing_refusal(task.repo, entry.base_branch);
    // Restoring from a base branch the copy does not have would fail at the first path.
    auto has_base = entry.git->has_remote_tracking_branch(entry.base_branch);
    if (!has_base)
      return has_base.error();
    if (!*has_base)
      return base_not_fetched_refusal(entry.base_branch);
  }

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
    if (auto given_up = give_up_for_task(*entry.lfs, store_, task, path, user_, "revert");
        !given_up)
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
