#pragma once

#include "core/model/records.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace brindle {

// What git has left half done in a working copy: an operation stopped on a conflict, and the
// paths whose conflicts are not resolved yet. Committing then would take the conflict markers.
struct UnfinishedWork {
  std::string operation;             // "merge", "rebase", "am", "cherry-pick", "revert"; "": none
  std::vector<std::string> unmerged; // each path once, in git's order
  bool empty() const { return operation.empty() && unmerged.empty(); }
  friend bool operator==(const UnfinishedWork&, const UnfinishedWork&) = default;
};

// What a bounded fetch of the project's base branch learnt of the server.
struct BaseFetch {
  enum class Outcome { Fetched, BaseMissing, Unreachable };
  Outcome outcome = Outcome::Fetched;
  // Unreachable: git's own words on why.
  std::string detail;
  // BaseMissing: the server's default branch, when it named one.
  std::string default_branch;
  friend bool operator==(const BaseFetch&, const BaseFetch&) = default;
};

// The operations the engine performs on one working copy. Calls block until git has finished;
// the engine runs them on its own worker, never on the network threads.
class GitBackend {
public:
  virtual ~GitBackend() = default;
  virtual Result<void> switch_or_create_branch(const std::string& start,
                                               const std::string& branch) = 0;
  virtual Result<void> checkout_branch(const std::string& branch) = 0;
  // Switches to an existing branch, carrying the working copy's changes along; refuses (and
  // changes nothing) when a change would be overwritten.
  virtual Result<void> switch_branch(const std::string& branch) = 0;
  // True when a commit was made; nothing to commit is no error.
  virtual Result<bool> commit_all(const std::string& message) = 0;
  // The branch's Git LFS content (what the server lacks of it), then the branch itself: pointers
  // never reach the server without their content, whatever the copy's hooks do.
  virtual Result<void> push(const std::string& remote, const std::string& branch) = 0;
  virtual Result<std::string> current_branch() = 0;
  virtual Result<RepoHealth> status(const std::string& base_branch) = 0;
  virtual Result<void> reset_to_remote(const std::string& branch) = 0;
  virtual Result<std::vector<std::string>> list_branches() = 0;
  virtual Result<void> delete_branch(const std::string& name) = 0;
  virtual Result<std::vector<std::string>> search_files(const std::string& query,
                                                        std::size_t limit) = 0;
  virtual Result<std::vector<TreeEntry>> list_tree(const std::string& dir) = 0;
  // The path as "origin/{branch}" has it: restored, or removed (from the index and the working
  // copy) when the branch has no such file.
  virtual Result<void> restore_file_from_remote(const std::string& branch,
                                                const std::string& path) = 0;

  // What check-in and health look at before anything is changed.

  // The address of the remote "origin" as git uses it; empty when the copy has no origin.
  virtual Result<std::string> origin_url() = 0;
  // Whether the working copy is gone: its folder deleted or moved away since it was added, or
  // holding no git repository any more.
  virtual bool folder_missing() const { return false; }
  virtual Result<UnfinishedWork> unfinished_work() = 0;
  // Every path the next commit_all would change: modified, added, deleted and untracked files,
  // a rename as both of its paths.
  virtual Result<std::vector<std::string>> paths_to_commit() = 0;
  // Every path the commits of the local `branch` change against origin's `base_branch` as last
  // fetched, since the two parted ("origin/{base}...{branch}"): what a push of the branch
  // publishes besides the next commit, whoever made the commits. Git error when the copy lacks
  // either branch.
  virtual Result<std::vector<std::string>> paths_committed_since(const std::string& base_branch,
                                                                 const std::string& branch) = 0;
  // The tracked paths (in the index) that are one of `paths` but for ASCII letter case, in any
  // spelling, the exact one included: the names another spelling would alias on Windows.
  virtual Result<std::vector<std::string>>
  tracked_ignoring_case(const std::vector<std::string>& paths) = 0;
  // The paths_to_commit that Git LFS tracks, when this copy lacks the Git LFS filter: they would
  // be committed as they are. None while Git LFS is set up. (Their content reaches the server
  // through push, whatever the copy's hooks do.)
  virtual Result<std::vector<std::string>> lfs_paths_without_filter() = 0;
  // The branches of origin whose names begin with `prefix`, as the server has them now.
  virtual Result<std::vector<std::string>> remote_branches(const std::string& prefix) = 0;
  // Whether the copy has origin's `branch` as last fetched ("origin/{branch}").
  virtual Result<bool> has_remote_tracking_branch(const std::string& branch) = 0;
  // The commit the local `branch` points at.
  virtual Result<std::string> branch_tip(const std::string& branch) = 0;
  // Fetches origin's `branch` (bounded: a server that does not answer is an error), then whether
  // it contains `commit`. An error whenever that cannot be told, never a guess.
  virtual Result<bool> server_branch_contains(const std::string& branch,
                                              const std::string& commit) = 0;
  // Takes the last commit back, keeping its changes in the working copy.
  virtual Result<void> undo_last_commit() = 0;

  // Brings origin's `base` into "origin/{base}", and origin's branches whose names begin with
  // `branch_prefix` (when not empty) into theirs, within the stall limit. A server that cannot
  // be reached, or that lacks the branch, is an outcome: the copy keeps what it had.
  virtual BaseFetch fetch_base(const std::string& base, const std::string& branch_prefix) = 0;
  // origin's branches whose names begin with `prefix`, as last fetched.
  virtual Result<std::vector<std::string>> tracking_branches(const std::string& prefix) = 0;
  // Those of `paths` that "origin/{base}", as last fetched, has changed (or added, or deleted)
  // since HEAD branched off it: the copy's version of each is older than the server's.
  virtual Result<std::vector<std::string>>
  newer_on_remote(const std::string& base, const std::vector<std::string>& paths) = 0;
};

} // namespace brindle
