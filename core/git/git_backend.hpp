#pragma once

#include "core/model/records.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace brindle {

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
};

} // namespace brindle
