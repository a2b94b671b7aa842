#pragma once

#include "core/lfs/lfs_backend.hpp"
#include "core/limits.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// LfsBackend over the `git lfs` command line in one working copy. The server, the remote and the
// credentials are whatever git-lfs uses there; nothing of the locking protocol is spoken here.
// Every command talks to the server and moves a few kilobytes: each ends with an error, together
// with everything it started, after the limits' `child_stall` without progress or at the latest
// after `lock_command`, and its output is read up to a cap.
class LfsCli final : public LfsBackend {
public:
  // The most taken of the lock listing (room for 100,000 locks with long paths), of any other
  // command's output, and of any command's standard error.
  static constexpr std::size_t max_listing_bytes = 64 * 1024 * 1024;
  static constexpr std::size_t max_output_bytes = 1024 * 1024;
  static constexpr std::size_t max_error_bytes = 1024 * 1024;

  explicit LfsCli(std::filesystem::path repo_path, const Limits& limits = {});

  const std::filesystem::path& repo_path() const { return repo_path_; }

  Result<std::vector<Lock>> list_locks() override;
  Result<RawLock> lock(const std::string& path) override;
  Result<void> unlock(const std::string& path, bool force) override;

  // `git -C <repo> lfs <args...>` through run_git_command: the standard output (UTF-8, invalid
  // bytes as U+FFFD), Lfs with the trimmed standard error (cut to error_text_limit) when it exits
  // with another code than 0, Lfs saying why when a limit or the output cap (`max_out`) stopped
  // it, Io when git cannot run.
  Result<std::string> run_lfs(const std::vector<std::string>& args,
                              std::size_t max_out = max_output_bytes) const;

private:
  std::filesystem::path repo_path_;
  Limits limits_;
};

// The output of `git lfs locks --json`: one array of locks, in the order printed.
Result<std::vector<Lock>> parse_locks_output(std::string_view output);
// The output of `git lfs lock --json`: one lock object, or an array whose first lock is the one.
Result<RawLock> parse_lock_output(std::string_view output);
Lock to_lock(RawLock raw);

} // namespace brindle
