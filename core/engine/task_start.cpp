// Starting a task: a branch of its own, free of every other task's and branch's name, made from
// the server's latest base.

#include "core/engine/engine.hpp"

#include "core/engine/copy_checks.hpp"
#include "core/engine/work_refusals.hpp"
#include "core/git/git_cli.hpp"
#include "core/git/remote_address.hpp"
#include "core/log.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

} // namespace

Result<void> Engine::choose_free_branch(const RepoEntry& entry, Task& task) const {
  // Names that slug alike (every name of only non-Latin letters is "task") would share a branch,
  // and the later task's commits would go into the earlier one's pull request. Any branch there
  // is belongs to other work: this copy's, another computer's (on the server only, as the start's
  // fetch brought it), or a task's whose branch is gone by now.
  auto local = entry.git->list_branches();
  if (!local)
    return local.error();
  auto remote = entry.git->tracking_branches(task.branch);
  if (!remote)
    return remote.error();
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

void Engine::note_fetch(const RepoEntry& entry, const BaseFetch& fetch) {
  auto& contact = contacts_[entry.full_name];
  switch (fetch.outcome) {
  case BaseFetch::Outcome::Fetched:
    contact = {};
    break;
  case BaseFetch::Outcome::BaseMissing:
    contact.unreachable.reset();
    contact.base_missing = BaseMissing{entry.base_branch, std::nullopt};
    if (!fetch.default_branch.empty())
      contact.base_missing->server_default_branch = fetch.default_branch;
    break;
  case BaseFetch::Outcome::Unreachable: {
    // Whether the base is there is as the last answer said: silence says nothing of it.
    auto origin = entry.git->origin_url();
    contact.unreachable = ServerUnreachable{
        without_credentials(origin && !origin->empty() ? *origin : server_url_), fetch.detail};
    log::warn(log_target, "the server could not be reached: the copy goes on with what it has",
              {log::text("repo", entry.full_name), log::text("error", fetch.detail)});
    break;
  }
  }
  // After the switch: a fetch that went through starts the contact afresh, and it too is dated.
  contact.noted_at = std::chrono::steady_clock::now();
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
  // The base as the server has it now: a task made from an older one would edit files the team
  // has changed since, and its pull request would meet them as conflicts. The same fetch brings
  // the server's task branches of the name, for the choice of a free one.
  auto fetched = entry->git->fetch_base(entry->base_branch, task.branch);
  note_fetch(*entry, fetched);
  if (fetched.outcome == BaseFetch::Outcome::BaseMissing)
    return base_missing_refusal(repo, entry->base_branch);
  if (auto free = choose_free_branch(*entry, task); !free)
    return free.error();
  std::string start = "origin/" + entry->base_branch;
  if (fetched.outcome == BaseFetch::Outcome::Unreachable) {
    // The copy's own base branch: what it last checked out of it is all on this computer, where
    // the fetched one's Git LFS files may still be on the server only. Check-out brings each
    // file up to date once the server answers.
    auto local = entry->git->list_branches();
    if (local && std::ranges::find(*local, entry->base_branch) != local->end())
      start = entry->base_branch;
    log::warn(log_target,
              fmt::format("new task: {}: started from the working copy's '{}', as the server "
                          "could not be reached",
                          name, start),
              {log::text("repo", repo), log::text("error", fetched.detail)});
  }
  log::info(
      log_target, fmt::format("new task: {}", name),
      {log::text("repo", repo), log::display("branch", task.branch), log::text("from", start)});
  if (auto switched = entry->git->switch_or_create_branch(start, task.branch); !switched)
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
