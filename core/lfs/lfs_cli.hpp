#pragma once

#include "core/lfs/lfs_backend.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// LfsBackend over the `git lfs` command line in one working copy. The server, the remote and the
// credentials are whatever git-lfs uses there; nothing of the locking protocol is spoken here.
class LfsCli final : public LfsBackend {
public:
  explicit LfsCli(std::filesystem::path repo_path);

  const std::filesystem::path& repo_path() const { return repo_path_; }

  Result<std::vector<Lock>> list_locks() override;
  Result<RawLock> lock(const std::string& path) override;
  Result<void> unlock(const std::string& path, bool force) override;

  // `git -C <repo> lfs <args...>`: the standard output (UTF-8, invalid bytes as U+FFFD), Lfs with
  // the trimmed standard error when it exits with another code than 0, Io when git cannot run.
  Result<std::string> run_lfs(const std::vector<std::string>& args) const;

private:
  std::filesystem::path repo_path_;
};

// The output of `git lfs locks --json`: one array of locks, in the order printed.
Result<std::vector<Lock>> parse_locks_output(std::string_view output);
// The output of `git lfs lock --json`: one lock object, or an array whose first lock is the one.
Result<RawLock> parse_lock_output(std::string_view output);
Lock to_lock(RawLock raw);

} // namespace brindle
