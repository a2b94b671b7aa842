/*
 * Builds the errors that tell a user why an operation stopped and how to go on from there. The
 * functions look at no repository and change nothing: they set the facts the caller has found into
 * one text. So what a text promises (nothing committed, nothing pushed) is true only if the caller
 * stops at that very point. Those that name a list of files share one helper, which caps its
 * length, and the two for a refused push also carry git's own words.
 */
#include "core/engine/work_refusals.hpp"

#include <fmt/format.h>

namespace brindle {

namespace {

// A long list is shown in part: the error goes into a notice and the log.
constexpr std::size_t listed_paths = 20;

// `line` turns one item into its text. Each item starts with its own line break and indent, so the
// result goes straight after a colon, and the caller adds the break that ends the list. An empty
// list gives an empty string.
template <class Item, class Line>
std::string listing(const std::vector<Item>& items, const Line& line) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < listed_paths; ++i)
    out += "\n  " + line(items[i]);
  // With 23 items the loop writes 20 and this adds "…and 3 more"; with exactly 20 there is nothing
  // left to count, so no such line appears.
  if (items.size() > listed_paths)
    out += fmt::format("\n  …and {} more", items.size() - listed_paths);
  return out;
}

std::string path_listing(const std::vector<std::string>& paths) {
  return listing(paths, [](const std::string& path) { return path; });
}

} // namespace

// `mismatch.expected` has to come without the ".git" ending, as the suggested git commands add it
// themselves. The missing remote is handled first because it needs another cure: git remote
// set-url works only on a remote that exists, so that case gets git remote add.
CoreError wrong_origin_refusal(std::string_view full_name, const OriginMismatch& mismatch) {
  if (mismatch.origin.empty())
    return CoreError::config(fmt::format(
        "the working copy of {0} has no remote named origin, so it cannot be the clone of {1} "
        "that Brindle works on. Nothing was changed. Add it (git remote add origin {1}.git), or "
        "fix the project in config.toml.",
        full_name, mismatch.expected));
  return CoreError::config(fmt::format(
      "the working copy of {0} is a clone of {1}, not of {2}, so Brindle will not check files "
      "out or in there. Nothing was changed. Point its origin at the project (git remote set-url "
      "origin {2}.git), or fix full_name or server_url in config.toml.",
      full_name, mismatch.origin, mismatch.expected));
}

// Two places are named because git-lfs reads lfs.url from git's own configuration as well as from
// the .lfsconfig file, and unsetting it in the first leaves the second in force.
CoreError wrong_lfs_endpoint_refusal(std::string_view full_name,
                                     const LfsEndpointMismatch& mismatch) {
  return CoreError::config(fmt::format(
      "the working copy of {0} takes its Git LFS locks at {1}, not at {2}, so nobody working on "
      "{0} would see them. Nothing was changed. Remove the lfs.url setting that points there (git "
      "config --unset lfs.url in the project's folder, or the line in .lfsconfig), or fix "
      "full_name or server_url in config.toml.",
      full_name, mismatch.endpoint, mismatch.expected));
}

// Expects work that is not empty(): with neither an operation nor a path, the first text below
// would announce conflicts and list none. The three texts differ by cure: resolve the files,
// finish or abort the operation, or both.
CoreError unfinished_work_refusal(const UnfinishedWork& work, RefusedStep step) {
  struct Words {
    std::string_view stopped, nothing_done, again;
  };
  // The words that depend on the refused step are chosen once here, so that the three texts below
  // serve both steps. Any step other than CheckIn gets the words of a task start, so a new
  // RefusedStep needs a case of its own.
  const Words words =
      step == RefusedStep::CheckIn
          ? Words{"check-in stopped", "Nothing was committed.", "check in again"}
          : Words{"the task was not started", "Nothing was changed.", "start the task again"};
  const std::string& op = work.operation;
  // Conflicts can outlive their operation or come without one (from git stash pop, for instance).
  // There is then nothing to continue or abort, so only the files are spoken of.
  if (op.empty())
    return CoreError::config(fmt::format(
        "{}: these files still have conflicts:{}\n{} Resolve the conflicts (edit each file, then "
        "git add it), then {}.",
        words.stopped, path_listing(work.unmerged), words.nothing_done, words.again));
  // The operation's name is used as the git subcommand: "rebase" gives "git rebase --continue" and
  // "git rebase --abort". It must therefore be a command that knows both options.
  if (work.unmerged.empty())
    return CoreError::config(fmt::format(
        "{1}: git {0} has not finished in the working copy. {2} Finish it (git {0} --continue) or "
        "abort it (git {0} --abort), then {3}.",
        op, words.stopped, words.nothing_done, words.again));
  return CoreError::config(fmt::format(
      "{1}: git {0} has not finished in the working copy, and these files still have "
      "conflicts:{2}\n{3} Resolve the conflicts and finish it (git {0} --continue), or abort it "
      "(git {0} --abort), then {4}.",
      op, words.stopped, path_listing(work.unmerged), words.nothing_done, words.again));
}

// Without the filter git stores the whole file instead of a pointer, and setting Git LFS up later
// does not alter commits already made; hence the stop before the commit.
CoreError lfs_not_set_up_refusal(const std::vector<std::string>& paths) {
  return CoreError::config(fmt::format(
      "check-in stopped: Git LFS is not set up in the working copy, so these files would be "
      "committed without it:{}\nNothing was committed. Run git lfs install in the project's "
      "folder, then check in again.",
      path_listing(paths)));
}

CoreError held_by_others_refusal(const std::vector<Conflict>& held) {
  return CoreError::config(fmt::format(
      "check-in stopped: you changed files that someone else has checked out:{}\nNothing was "
      "committed. Undo your changes to those files, or ask their holders to check them in "
      "first, then check in again.",
      listing(held, [](const Conflict& c) { return fmt::format("{} ({})", c.path, c.owner); })));
}

// Undoing a change in the working copy is not enough here, as the push publishes the earlier
// commits too. The soft reset takes those commits off the branch but keeps their changes, ready
// for the next check-in.
CoreError held_in_commits_refusal(const std::vector<Conflict>& held,
                                  const std::set<std::string>& in_commits,
                                  std::string_view task_branch, std::string_view base_branch) {
  return CoreError::config(fmt::format(
      "check-in stopped: the task branch changes files that someone else has checked out:{0}\n"
      "Nothing was committed or pushed. A change in a commit goes to the server with the commit, "
      "even when the file was changed back afterwards. Take those files out of the commits of "
      "{1} (for instance git reset --soft origin/{2}, then undo your changes to those files), "
      "or ask their holders to check them in first, then check in again.",
      listing(held,
              [&](const Conflict& c) {
                // Paths are matched exactly, letter case included. A held a.psd that is in
                // `in_commits` reads "a.psd (owner, in a commit)", any other just "a.psd (owner)".
                return fmt::format("{} ({}{})", c.path, c.owner,
                                   in_commits.contains(c.path) ? ", in a commit" : "");
              }),
      task_branch, base_branch));
}

CoreError base_not_compared_refusal(std::string_view base_branch) {
  return CoreError::config(fmt::format(
      "check-in stopped: the working copy has no origin/{0} to compare the task branch with, so "
      "what the check-in would publish is not known. Nothing was committed. Fetch it (git fetch "
      "origin) in the project's folder, then check in again.",
      base_branch));
}

CoreError base_missing_refusal(std::string_view full_name, std::string_view base_branch) {
  return CoreError::config(fmt::format(
      "the base branch '{1}' of {0} is not on the server. Nothing was changed. Set base_branch "
      "for {0} in config.toml to the branch the project uses now, then restart Brindle.",
      full_name, base_branch));
}

CoreError base_not_fetched_refusal(std::string_view base_branch) {
  return CoreError::config(fmt::format(
      "the working copy has no origin/{0} to restore files from. Nothing was changed. Fetch it "
      "(git fetch origin) in the project's folder, then try again.",
      base_branch));
}

// `committed` says whether this check-in made a commit before its push was refused; the text then
// tells the user where the changes are now. The push error's detail() is used because display()
// would put "git command failed" in the middle of the text.
CoreError branch_moved_on_server_error(const CoreError& push_error, std::string_view task_branch,
                                       bool committed) {
  return CoreError::conflict(fmt::format(
      "check-in stopped: the task branch '{0}' on the server has changed since this working copy "
      "last pushed it: someone else pushed to it, or its commits were rewritten here (an amend, a "
      "rebase). Pushing now would throw away commits, so nothing was pushed{1}. Bring the "
      "server's commits in first (git pull --no-rebase origin {0}, and resolve what it reports), "
      "then check in again. Or, to keep the server's branch as it is, check your work in as a "
      "new task.\n{2}",
      task_branch,
      committed ? "; your changes are in a new commit on the task branch in the working copy" : "",
      push_error.detail()));
}

// Tells apart three endings: no new commit, a commit taken back, and a commit that stayed because
// the undo failed.
CoreError locked_push_error(const CoreError& push_error, const CommitUndo& commit) {
  // `made` is tested first, since an empty undo_error means a successful undo only when there was
  // a commit to undo.
  std::string after =
      !commit.made ? "Nothing was pushed; your changes are in the commits already on the task "
                     "branch."
      : commit.undo_error.empty()
          ? "Your commit was undone and your changes are kept; nothing was pushed."
          : fmt::format("Nothing was pushed, but the commit could not be undone: {}",
                        commit.undo_error);
  return CoreError::git(fmt::format(
      "the server refused the check-in because it changes files that someone else has checked "
      "out:\n{}\n{} Undo your changes to those files, or ask their holders to check them in "
      "first, then check in again.",
      push_error.detail(), after));
}

} // namespace brindle
