#pragma once

#include "core/lfs/lfs_backend.hpp"
#include "core/limits.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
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

  // One `locks --json`, trusted only when git-lfs left a copy of exactly that listing in its
  // cache (it prints "[]" and exits with 0 when the server answers with an error status or an
  // HTML page, or is cut off, but then writes no copy); listings in one working copy run one at
  // a time. Otherwise list_locks_twice, which says why a listing failed.
  Result<std::vector<Lock>> list_locks() override;
  Result<RawLock> lock(const std::string& path) override;
  Result<void> unlock(const std::string& path, bool force) override;
  Result<void> unlock_id(const std::string& id, bool force) override;
  // Asks `git lfs env` only when a file git-lfs reads its endpoint from may have changed since
  // the last time (the copy's git configuration, .lfsconfig, the user's git configuration), so
  // that the check before each lock command starts no process.
  Result<std::string> lock_endpoint() override;
  // `locks --path=<path>` for people (its exit status tells a failure), then the JSON of the same
  // question (`--json`, which exits with 0 and "[]" on failures); the two must agree. A filtered
  // listing leaves no cache to read instead. One retry; then Lfs.
  Result<std::optional<Lock>> lock_of(const std::string& path) override;

  // `git -C <repo> lfs <args...>` through run_git_command: the standard output (UTF-8, invalid
  // bytes as U+FFFD), Lfs with the trimmed standard error (cut to error_text_limit) when it exits
  // with another code than 0, Lfs saying why when a limit or the output cap (`max_out`) stopped
  // it, Io when git cannot run. Every command is stopped once it makes no progress; a lock
  // command (lock, unlock, a listing) also at the lock commands' deadline.
  enum class Kind { LockCommand, LocalRead };
  Result<std::string> run_lfs(const std::vector<std::string>& args,
                              std::size_t max_out = max_output_bytes,
                              Kind kind = Kind::LockCommand) const;

private:
  // What is known of one file the endpoint is read from: whether it is there, its size and
  // modification time.
  struct FileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  std::vector<FileStamp> endpoint_sources() const;
  // git-lfs's listing for people, whose exit status tells a failed listing, then the JSON of that
  // same listing from the cache it leaves (`locks --cached --json`, no second server call). The
  // two must show the same locks: the cache is per branch and shared with every listing in the
  // working copy, and a branch switch or another listing between the two commands would leave
  // another copy there. One retry; then Lfs.
  Result<std::vector<Lock>> list_locks_twice();

  std::filesystem::path repo_path_;
  Limits limits_;
  std::mutex endpoint_mutex_;
  std::vector<std::filesystem::path> endpoint_files_; // found at the first ask
  std::vector<FileStamp> endpoint_stamps_;
  std::string endpoint_;
};

// The output of `git lfs locks --json`: one array of locks, in the order printed.
Result<std::vector<Lock>> parse_locks_output(std::string_view output);
// Whether `listing`, the output of `git lfs locks` (one line a lock: its path, a tab, its owner,
// a tab and "ID:" with its id; path and owner padded with spaces to the longest of each), shows
// exactly `locks`, in their order or sorted by path (git-lfs 3.3 sorts what it prints). Each path
// is matched as it is, so no path can pass for another lock's line, whatever characters it holds.
bool listing_shows(std::string_view listing, const std::vector<Lock>& locks);
// The output of `git lfs lock --json`: one lock object, or an array whose first lock is the one.
Result<RawLock> parse_lock_output(std::string_view output);
Lock to_lock(RawLock raw);

} // namespace brindle
