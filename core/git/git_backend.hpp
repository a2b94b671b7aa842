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
  virtual Result<void> push(const std::string& remote, const std::string& branch) = 0;
  virtual Result<std::string> current_branch() = 0;
  virtual Result<RepoHealth> status(const std::string& base_branch) = 0;
  virtual Result<void> reset_to_remote(const std::string& branch) = 0;
  virtual Result<std::vector<std::string>> list_branches() = 0;
  virtual Result<void> delete_branch(const std::string& name) = 0;
  virtual Result<std::vector<std::string>> search_files(const std::string& query,
                                                        std::size_t limit) = 0;
  virtual Result<std::vector<TreeEntry>> list_tree(const std::string& dir) = 0;
  virtual Result<void> restore_file_from_remote(const std::string& branch,
                                                const std::string& path) = 0;

  // What check-in and health look at before anything is changed.

  // The address of the remote "origin" as git uses it; empty when the copy has no origin.
  virtual Result<std::string> origin_url() = 0;
  // Whether the working copy's folder is gone (deleted or moved away since it was added).
  virtual bool folder_missing() const { return false; }
  virtual Result<UnfinishedWork> unfinished_work() = 0;
  // Every path the next commit_all would change: modified, added, deleted and untracked files,
  // a rename as both of its paths.
  virtual Result<std::vector<std::string>> paths_to_commit() = 0;
  // The paths_to_commit that Git LFS tracks, when this copy lacks the Git LFS filter or its push
  // hook: they would be committed as they are, or pushed without their content. None while Git
  // LFS is set up.
  virtual Result<std::vector<std::string>> lfs_paths_without_filter() = 0;
  // The branches of origin whose names begin with `prefix`, as the server has them now.
  virtual Result<std::vector<std::string>> remote_branches(const std::string& prefix) = 0;
  // Whether the copy has origin's `branch` as last fetched ("origin/{branch}").
  virtual Result<bool> has_remote_tracking_branch(const std::string& branch) = 0;
  // Takes the last commit back, keeping its changes in the working copy.
  virtual Result<void> undo_last_commit() = 0;
};

} // namespace brindle
