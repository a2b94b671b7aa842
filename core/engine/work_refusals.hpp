#pragma once

// The errors with which an operation refuses to start on a working copy in a state it must not
// work in. Each says what is wrong, which files or names it is about, that nothing was changed,
// and what the user can do; each is a Config error (answered 400) because the cure is the user's.

#include "core/error.hpp"
#include "core/git/git_backend.hpp"
#include "core/model/records.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// The copy is a clone of another repository, or has no origin at all (`origin` empty).
CoreError wrong_origin_refusal(std::string_view full_name, const OriginMismatch& mismatch);
// Git-lfs in the copy would take and give up locks at another endpoint than the project's.
CoreError wrong_lfs_endpoint_refusal(std::string_view full_name,
                                     const LfsEndpointMismatch& mismatch);
// What a refusal stopped: a check-in would commit the conflict markers; a new task's branch would
// take the stopped operation along.
enum class RefusedStep { CheckIn, TaskStart };
// A merge, rebase… stopped half way, or paths whose conflicts are not resolved.
CoreError unfinished_work_refusal(const UnfinishedWork& work, RefusedStep step);
// Files Git LFS should store would be committed without it.
CoreError lfs_not_set_up_refusal(const std::vector<std::string>& paths);
// Changed files whose locks other users hold, with their holders.
CoreError held_by_others_refusal(const std::vector<Conflict>& held);
// The same when some of them are changed by commits of the task branch (`in_commits`), which
// undoing the change in the working copy does not take out of the push.
CoreError held_in_commits_refusal(const std::vector<Conflict>& held,
                                  const std::set<std::string>& in_commits,
                                  std::string_view task_branch, std::string_view base_branch);
// The copy has not fetched the base branch, so what the task branch would publish is unknown.
CoreError base_not_compared_refusal(std::string_view base_branch);
// The server does not have the project's base branch.
CoreError base_missing_refusal(std::string_view full_name, std::string_view base_branch);

// The copy has not fetched the base branch that a revert restores files from.
CoreError base_not_fetched_refusal(std::string_view base_branch);

// What became of the check-in's commit after git-lfs stopped its push.
struct CommitUndo {
  bool made = false;      // the check-in made a commit
  std::string undo_error; // it could not be taken back: why; empty once it was
};
// A push the server refused because its task branch has commits the copy lacks (another push to
// it, or an amend or rebase here): a Conflict, since only the user can bring the two together.
CoreError branch_moved_on_server_error(const CoreError& push_error, std::string_view task_branch,
                                       bool committed);
// A push that git-lfs stopped for other users' locks (a Git error: the commit had been made).
CoreError locked_push_error(const CoreError& push_error, const CommitUndo& commit);

} // namespace brindle
