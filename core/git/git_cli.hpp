#pragma once

#include "core/git/git_backend.hpp"
#include "core/git/git_runner.hpp"
#include "core/limits.hpp"
#include "core/platform/process.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// GitBackend over the `git` command line: one child process per command, run with "-C" in the
// working copy. Holds nothing but the folder and its limits; every operation asks git afresh.
//
// What git prints is read up to a cap per command (listings of every file may be long, the rest
// is short); past it the command fails at once. The commands that talk to the server (push,
// fetch, and checkout and reset, whose LFS filter may download) end with an error after the
// limits' `child_stall` without progress, together with everything they started (remote helpers,
// git-lfs); a slow transfer that keeps moving goes on. Every command's connections to the server
// give up after `server_stall` of silence (run_git_command).
class GitCli final : public GitBackend {
public:
  // How long reset_to_remote waits for its fetch before going on without it.
  static constexpr std::chrono::milliseconds default_fetch_cap{30'000};
  // The most taken of a command's output: listings of every path of a repository, any other
  // command, and the standard error of any.
  static constexpr std::size_t max_listing_bytes = 256 * 1024 * 1024;
  static constexpr std::size_t max_output_bytes = 64 * 1024 * 1024;
  static constexpr std::size_t max_error_bytes = 16 * 1024 * 1024;

  explicit GitCli(std::filesystem::path repo_path, const Limits& limits = {},
                  std::chrono::milliseconds fetch_cap = default_fetch_cap);

  const std::filesystem::path& repo_path() const { return repo_path_; }

  Result<void> switch_or_create_branch(const std::string& start,
                                       const std::string& branch) override;
  Result<void> checkout_branch(const std::string& branch) override;
  Result<void> switch_branch(const std::string& branch) override;
  Result<bool> commit_all(const std::string& message) override;
  Result<void> push(const std::string& remote, const std::string& branch) override;
  Result<std::string> current_branch() override;
  Result<RepoHealth> status(const std::string& base_branch) override;
  Result<void> reset_to_remote(const std::string& branch) override;
  Result<std::vector<std::string>> list_branches() override;
  Result<void> delete_branch(const std::string& name) override;
  Result<std::vector<std::string>> search_files(const std::string& query,
                                                std::size_t limit) override;
  Result<std::vector<TreeEntry>> list_tree(const std::string& dir) override;
  Result<void> restore_file_from_remote(const std::string& branch,
                                        const std::string& path) override;
  // `git remote get-url origin`, asked again only when one of the configuration files git reads
  // it from (the working copy's, the user's) has changed since the last answer: the poller checks
  // every repository's origin in every pass.
  Result<std::string> origin_url() override;
  bool folder_missing() const override;
  Result<UnfinishedWork> unfinished_work() override;
  Result<std::vector<std::string>> paths_to_commit() override;
  Result<std::vector<std::string>> paths_committed_since(const std::string& base_branch,
                                                         const std::string& branch) override;
  Result<std::vector<std::string>>
  tracked_ignoring_case(const std::vector<std::string>& paths) override;
  Result<std::vector<std::string>> lfs_paths_without_filter() override;
  Result<std::vector<std::string>> remote_branches(const std::string& prefix) override;
  Result<bool> has_remote_tracking_branch(const std::string& branch) override;
  Result<std::string> branch_tip(const std::string& branch) override;
  Result<bool> server_branch_contains(const std::string& branch,
                                      const std::string& commit) override;
  Result<void> undo_last_commit() override;
  BaseFetch fetch_base(const std::string& base, const std::string& branch_prefix) override;
  Result<std::vector<std::string>> tracking_branches(const std::string& prefix) override;
  Result<std::vector<std::string>> newer_on_remote(const std::string& base,
                                                   const std::vector<std::string>& paths) override;

  // Has git-lfs check the server's locks before every push from this copy: sets
  // "lfs.{address of origin}.locksverify" to "true" in the copy's configuration. A copy whose
  // origin has an empty address is left as it is; one without origin fails with the error of
  // "remote get-url".
  Result<void> enable_lock_verification();

  // One git command in the working copy, run by run_git_command: its standard output decoded as
  // UTF-8 (invalid bytes become U+FFFD), or Git with the trimmed standard error (cut to
  // error_text_limit), or Io when git cannot be run. Within `limits` (output caps default to
  // max_output_bytes and max_error_bytes): a run that outlives its timeout is left running and ends
  // with Io "timed out"; one cut short by the stall limit or an output cap is a Git error saying
  // so.
  Result<std::string> run_git(const std::vector<std::string>& args,
                              platform::RunLimits limits = {}) const;
  // As run_git, with the output trimmed of Unicode white space.
  Result<std::string> run_git_trimmed(const std::vector<std::string>& args,
                                      platform::RunLimits limits = {}) const;

private:
  // origin_url without the memo.
  Result<std::string> read_origin_url();
  // The limits of a command that talks to the server.
  platform::RunLimits talking_to_server() const;
  // run_git's run, with what a failed command wrote on standard output kept.
  Result<GitOutput> run_git_output(const std::vector<std::string>& args,
                                   platform::RunLimits limits) const;
  // A path git names relative to the working copy ("--git-path"), as a path to open.
  Result<std::filesystem::path> git_path(const std::string& name) const;
  // Whether the working copy has `ref` (a full name, "refs/heads/main").
  Result<bool> has_ref(const std::string& ref) const;
  // Whether commits made here go through the Git LFS filter.
  Result<bool> lfs_set_up() const;

  std::filesystem::path repo_path_;
  Limits limits_;
  std::chrono::milliseconds fetch_cap_;
  // origin_url's last answer, with what the configuration files it came from looked like then.
  struct OriginMemo {
    std::string files; // config_files_state
    std::string url;
  };
  std::shared_ptr<std::mutex> origin_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<OriginMemo>> origin_memo_ =
      std::make_shared<std::optional<OriginMemo>>();
};

// Whether a failed push was stopped by git-lfs because it would change files that other users
// have locked. Nothing reached the server then.
bool is_locked_files_refusal(const CoreError& push_error);
// Whether a failed push was rejected because the server's branch has commits the pushed one does
// not contain (git prints these status lines untranslated). Nothing reached the server then.
bool is_rejected_as_not_fast_forward(const CoreError& push_error);

// Branch names that may be handed to git as a branch argument: not empty, no leading "-", no
// trailing "/", no "..", no white space or control characters, none of : ~ ^ ? * [ \.
// git may still refuse a name that passes (its refusal is then a Git error from the command).
bool is_valid_branch_name(std::string_view name);
// Git "invalid branch name: {name}" for a name is_valid_branch_name refuses.
Result<void> validate_branch_name(std::string_view name);

// The paths of `git status --porcelain -z` output: one per entry, the new name for a rename or
// copy, exactly as git wrote them (never quoted, never trimmed).
std::vector<std::string> parse_status_z(std::string_view output);
// The paths of `git ls-files --unmerged -z` output, each once, in order.
std::vector<std::string> parse_unmerged_z(std::string_view output);
// The paths of `git check-attr -z filter` output whose filter is "lfs".
std::vector<std::string> parse_lfs_filtered_z(std::string_view output);
// The branch names of `git ls-remote --heads` output.
std::vector<std::string> parse_remote_heads(std::string_view output);

// `rev-list --left-right --count` output to {behind, ahead}; a word that is not an unsigned 32-bit
// decimal number (an optional "+" then digits) counts as 0.
struct AheadBehind {
  std::uint32_t behind = 0;
  std::uint32_t ahead = 0;
};
AheadBehind parse_left_right_count(std::string_view output);

// One record of `ls-tree` output ("mode type object<TAB>path"); nothing when it has another shape.
std::optional<TreeEntry> parse_tree_entry(std::string_view record);
// Listing order: folders first, then by the full Unicode lower-case form of the name.
bool compare_tree_entries(const TreeEntry& a, const TreeEntry& b);

} // namespace brindle
