// Starting a task: a branch of its own, free of every other task's and branch's name.

#include "core/engine/engine.hpp"

#include "core/engine/copy_checks.hpp"
#include "core/engine/work_refusals.hpp"
#include "core/git/git_cli.hpp"
#include "core/log.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

} // namespace

Result<void> Engine::choose_free_branch(const RepoEntry& entry, Task& task) const {
  // Names that slug alike (every name of only non-Latin letters is "task") would share a branch,
  // and the later task's commits would go into the earlier one's pull request. Any branch there
  // is belongs to other work: this copy's, another computer's (on the server only), or a task's
  // whose branch is gone by now.
  auto local = entry.git->list_branches();
  if (!local)
    return local.error();
  auto remote = entry.git->remote_branches(task.branch);
  if (!remote)
    return CoreError::git(fmt::format(
        "no task was started: the server could not be asked which task branches it has ({})",
        remote.error().display()));
  std::set<std::string> taken(local->begin(), local->end());
  taken.insert(remote->begin(), remote->end());
  for (const auto& [id, other] : store_.tasks())
    if (other.repo == task.repo)
      taken.insert(other.branch);
  const std::string slug = task.slug;
  for (unsigned n = 2; taken.contains(task.branch); ++n) {
    task.slug = fmt::format("{}-{}", slug, n);
    task.branch = task_branch_name(user_, task.slug);
  }
  return {};
}

Result<Task> Engine::start_task(const std::string& repo, const std::string& name) {
  if (auto guard = store_.ensure_no_active_task(repo); !guard)
    return guard.error();
  auto entry = find_repo(repo);
  if (!entry)
    return entry.error();
  // The base branch becomes git's start-point argument as it is: refuse a name that git would
  // read as an option (config.toml is not checked when it is read).
  if (auto valid = validate_branch_name(entry->base_branch); !valid)
    return valid.error();
  if (auto origin = check_origin(*entry); !origin)
    return origin.error();
  // A switch refuses some of these and quietly carries others (a rebase stopped for an edit) onto
  // the new branch, where the task's first check-in would meet them.
  if (auto whole = check_no_unfinished_work(*entry->git, RefusedStep::TaskStart); !whole)
    return whole.error();
  Task task = new_task(user_, repo, name);
  if (auto free = choose_free_branch(*entry, task); !free)
    return free.error();
  log::info(log_target, fmt::format("new task: {}", name),
            {log::text("repo", repo), log::display("branch", task.branch)});
  if (auto switched = entry->git->switch_or_create_branch(entry->base_branch, task.branch);
      !switched)
    return switched.error();
  if (auto put = store_.put_task(task); !put)
    return put.error();
  if (auto active = store_.set_active_task(repo, task.id); !active)
    return active.error();
  return task;
}

Result<Task> Engine::restart_unmerged_task(const Uuid& id) {
  auto found = find_task_and_repo(id);
  if (!found)
    return found.error();
  auto& [old, entry] = *found;
  if (old.state != TaskState::Merged || !old.unmerged_work || old.files.empty())
    return CoreError::conflict(fmt::format(
        "The task \u201c{}\u201d has no work that its merge left out: there is nothing to check "
        "in again.",
        old.name));
  if (auto guard = store_.ensure_no_active_task(old.repo); !guard)
    return guard.error();
  if (auto origin = check_origin(entry); !origin)
    return origin.error();
  if (auto whole = check_no_unfinished_work(*entry.git, RefusedStep::TaskStart); !whole)
    return whole.error();
  Task task = new_task(user_, old.repo, old.name);
  if (auto free = choose_free_branch(entry, task); !free)
    return free.error();
  log::info(log_target, fmt::format("task goes on after a merge without its work: {}", old.name),
            {log::text("repo", old.repo), log::display("from", old.branch),
             log::display("branch", task.branch)});
  // From the old task's branch as this copy has it: the work the merge left out is there.
  if (auto switched = entry.git->switch_or_create_branch(old.branch, task.branch); !switched)
    return switched.error();
  task.files = old.files;
  if (auto put = store_.put_task(task); !put)
    return put.error();
  if (auto active = store_.set_active_task(old.repo, task.id); !active)
    return active.error();
  // Listed by both for a moment; by the new task alone once this is saved.
  const std::vector<std::string> moved(old.files.begin(), old.files.end());
  if (auto given = store_.remove_task_files(old.id, moved); !given)
    return given.error();
  return task;
}

} // namespace brindle
