// Check-in: the refusals made before anything changes, then commit, push and the pull request.

#include "core/engine/engine.hpp"

#include "core/engine/copy_checks.hpp"
#include "core/engine/locks.hpp"
#include "core/engine/unsaved_step.hpp"
#include "core/engine/work_refusals.hpp"
#include "core/git/git_cli.hpp"
#include "core/log.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

// What to do after git refused to switch to the task branch. Git names the files a switch would
// overwrite on lines of their own that start with a tab, in any language, and only then is moving
// them the advice; a switch refused for another reason (a rebase in progress, say) names none.
std::string switch_refusal_advice(std::string_view refusal) {
  auto names_a_file = [](std::string_view line) { return line.starts_with('\t'); };
  if (std::ranges::any_of(split_lines(refusal), names_a_file))
    return "Move the files named above out of the working copy, or undo your changes to them, "
           "then check in again.";
  return "Sort out what git reports above in the working copy, then check in again.";
}

} // namespace

std::string format_pr_body(std::string_view task_name) {
  return fmt::format("Automated PR for task '{}' (brindle).", task_name);
}

Result<void> Engine::check_before_commit(const Task& task, const RepoEntry& entry) {
  if (auto origin = check_origin(entry); !origin)
    return origin.error();
  // A commit now would take the conflict markers along.
  if (auto whole = check_no_unfinished_work(*entry.git, RefusedStep::CheckIn); !whole)
    return whole.error();
  // The pull request to open needs its base on the server; one already open has it.
  if (!task.pr_number) {
    auto base = on_server(*entry.git, entry.base_branch);
    if (!base)
      return base.error();
    if (!*base)
      return base_missing_refusal(task.repo, entry.base_branch);
  }
  auto unfiltered = entry.git->lfs_paths_without_filter();
  if (!unfiltered)
    return unfiltered.error();
  if (!unfiltered->empty())
    return lfs_not_set_up_refusal(*unfiltered);
  return check_published_paths(task, entry);
}

Result<void> Engine::check_published_paths(const Task& task, const RepoEntry& entry) {
  // What the push would publish, against the server's locks: the next commit, and every commit
  // of the task branch the base does not have, made by this service or by hand. A project without
  // lock verification would push another user's file, and one with it would be refused only after
  // the commit. A change committed and then undone in the copy is still in the pushed commits.
  auto uncommitted = entry.git->paths_to_commit();
  if (!uncommitted)
    return uncommitted.error();
  auto fetched = entry.git->has_remote_tracking_branch(entry.base_branch);
  if (!fetched)
    return fetched.error();
  if (!*fetched)
    return base_not_compared_refusal(entry.base_branch);
  auto committed = entry.git->paths_committed_since(entry.base_branch, task.branch);
  if (!committed)
    return committed.error();
  if (uncommitted->empty() && committed->empty())
    return {};
  auto owners = lock_owners(*entry.lfs);
  if (!owners)
    return owners.error();
  std::set<std::string> in_commits(committed->begin(), committed->end());
  std::set<std::string> all(in_commits);
  all.insert(uncommitted->begin(), uncommitted->end());
  std::vector<Conflict> held;
  bool any_committed = false;
  for (const auto& path : all)
    if (auto lock = owners->find(path); lock != owners->end() && !same_user(lock->second, user_)) {
      held.push_back({path, lock->second});
      any_committed = any_committed || in_commits.contains(path);
    }
  if (held.empty())
    return {};
  if (any_committed)
    return held_in_commits_refusal(held, in_commits, task.branch, entry.base_branch);
  return held_by_others_refusal(held);
}

Result<std::uint64_t> Engine::open_pull_request(const Task& task, const RepoEntry& entry,
                                                const std::string& owner, const std::string& repo) {
  const std::string& title = task.name.empty() ? task.slug : task.name;
  auto created = gitea_->create_pull_request(owner, repo, task.branch, entry.base_branch, title,
                                             format_pr_body(task.name));
  if (created)
    return created->number;
  // Gitea keeps one open pull request per pair of branches. The one it has for the task branch
  // is the task's own: opened by a creation whose answer never arrived, or by hand.
  if (created.error().kind() != CoreError::Kind::GiteaApi || created.error().status() != 409)
    return created.error();
  auto open = gitea_->find_open_pull_request(owner, repo, task.branch, entry.base_branch);
  if (!open)
    return open.error();
  if (!*open)
    return created.error();
  log::info(log_target, "the task branch has an open pull request already: it is the task's",
            {log::text("repo", task.repo), log::display("branch", task.branch),
             log::display("pr_number", std::to_string((*open)->number))});
  return (*open)->number;
}

Result<std::uint64_t> Engine::checkin_task(const Uuid& id, const std::string& message) {
  auto found = find_task_and_repo(id);
  if (!found)
    return found.error();
  auto& [task, entry] = *found;
  if (auto checked = check_before_commit(task, entry); !checked)
    return checked.error();
  // Committing on another branch (the base branch after a reset, say) would push the task branch
  // without the work and still report a pull request. The work goes along to the task branch, as
  // git carries changes when it switches; git refuses where a change would be overwritten.
  auto current = entry.git->current_branch();
  if (!current)
    return current.error();
  if (*current != task.branch) {
    log::info(log_target, "switch to the task branch for check-in",
              {log::text("repo", task.repo), log::display("from", *current),
               log::display("branch", task.branch)});
    if (auto switched = entry.git->switch_branch(task.branch); !switched)
      return CoreError::git(fmt::format(
          "check-in needs the task branch '{}', but the working copy cannot be switched to it "
          "from '{}' (nothing was changed): {}\n{}",
          task.branch, *current, switched.error().detail(),
          switch_refusal_advice(switched.error().detail())));
  }
  auto committed = entry.git->commit_all(message);
  if (!committed)
    return committed.error();
  // What this push publishes: the merge must bring exactly this commit (or one after it) to the
  // base branch before the task's locks are given up.
  auto tip = entry.git->branch_tip(task.branch);
  if (!tip)
    return tip.error();
  if (auto pushed = entry.git->push("origin", task.branch); !pushed) {
    // Never forced: what the server's branch has that the copy lacks may be someone else's work.
    if (is_rejected_as_not_fast_forward(pushed.error()))
      return branch_moved_on_server_error(pushed.error(), task.branch, *committed);
    if (!is_locked_files_refusal(pushed.error()))
      return pushed.error();
    // git-lfs stopped the push before anything was sent. A commit left behind would hold the
    // other user's file where the next check-in's look at the changes no longer sees it.
    CommitUndo commit{*committed, {}};
    if (*committed)
      if (auto undone = entry.git->undo_last_commit(); !undone)
        commit.undo_error = undone.error().display();
    return locked_push_error(pushed.error(), commit);
  }
  auto owner_name = split_owner_name(task.repo);
  if (!owner_name)
    return owner_name.error();
  const auto& [owner, repo] = *owner_name;

  std::uint64_t number = 0;
  if (task.pr_number) {
    auto pr = gitea_->get_pull_request(owner, repo, *task.pr_number);
    if (!pr)
      return pr.error();
    number = *task.pr_number;
  } else {
    auto opened = open_pull_request(task, entry, owner, repo);
    if (!opened)
      return opened.error();
    number = *opened;
  }
  if (auto saved = store_.mark_task_submitted(id, number, *tip); !saved)
    return done_on_server_but_not_saved(
        saved.error(),
        task.pr_number
            ? fmt::format("The branch {} was pushed to pull request #{}", task.branch, number)
            : fmt::format("The branch {} was pushed and pull request #{} was opened", task.branch,
                          number),
        "check-in");
  return number;
}

} // namespace brindle
