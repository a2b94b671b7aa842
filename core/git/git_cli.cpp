#include "core/git/git_cli.hpp"

#include "core/git/git_folder.hpp"
#include "core/git/git_runner.hpp"
#include "core/log.hpp"
#include "core/model/repo_path.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::git";

// Pieces of -z output; the empty piece after the final NUL is not a record.
std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos)
      end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The paths a -z listing names, each as git wrote it.
std::vector<std::string> nul_paths(std::string_view text) {
  std::vector<std::string> paths;
  for (auto path : split_nul(text))
    if (!path.empty())
      paths.emplace_back(path);
  return paths;
}

std::optional<std::uint32_t> parse_u32(std::string_view word) {
  if (!word.empty() && word.front() == '+')
    word.remove_prefix(1);
  return parse_decimal<std::uint32_t>(word);
}

// How many paths one check-attr command is given, so that its command line stays well inside
// what the system allows however many files changed.
constexpr std::size_t paths_per_command = 500;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '/' ||
      name.find("..") != std::string_view::npos || !is_valid_utf8(name))
    return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = next_utf8_char(name, pos);
    if (is_unicode_whitespace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      return false;
    if (c < 0x80 &&
        std::string_view(":~^?*[\\").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

Result<void> validate_branch_name(std::string_view name) {
  if (!is_valid_branch_name(name))
    return CoreError::git("invalid branch name: " + std::string(name));
  return {};
}

std::vector<std::string> parse_status_z(std::string_view output) {
  std::vector<std::string> changed;
  auto records = split_nul(output);
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    if (record.size() <= 3)
      continue;
    // A rename or copy is followed by a record holding the old name, which is not a change of its
    // own.
    auto moved = [](char c) { return c == 'R' || c == 'C'; };
    if (moved(record[0]) || moved(record[1]))
      ++i;
    changed.emplace_back(record.substr(3));
  }
  return changed;
}

std::vector<std::string> parse_unmerged_z(std::string_view output) {
  std::vector<std::string> paths;
  for (auto record : split_nul(output)) {
    // "mode object stage<TAB>path", one record per stage of the path.
    auto tab = record.find('\t');
    if (tab == std::string_view::npos)
      continue;
    auto path = record.substr(tab + 1);
    if (!path.empty() && !contains(paths, path))
      paths.emplace_back(path);
  }
  return paths;
}

std::vector<std::string> parse_lfs_filtered_z(std::string_view output) {
  std::vector<std::string> paths;
  auto words = split_nul(output);
  // "path NUL attribute NUL value NUL" for each path.
  for (std::size_t i = 0; i + 2 < words.size(); i += 3)
    if (words[i + 1] == "filter" && words[i + 2] == "lfs")
      paths.emplace_back(words[i]);
  return paths;
}

std::vector<std::string> parse_remote_heads(std::string_view output) {
  std::vector<std::string> names;
  constexpr std::string_view heads = "refs/heads/";
  for (auto line : split_lines(output)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos)
      continue;
    auto ref = trim(line.substr(tab + 1));
    if (ref.starts_with(heads) && ref.size() > heads.size())
      names.emplace_back(ref.substr(heads.size()));
  }
  return names;
}

AheadBehind parse_left_right_count(std::string_view output) {
  auto words = split_whitespace(output);
  AheadBehind counts;
  if (words.size() > 0)
    counts.behind = parse_u32(words[0]).value_or(0);
  if (words.size() > 1)
    counts.ahead = parse_u32(words[1]).value_or(0);
  return counts;
}

std::optional<TreeEntry> parse_tree_entry(std::string_view record) {
  std::size_t tab = record.find('\t');
  if (tab == std::string_view::npos)
    return std::nullopt;
  auto words = split_whitespace(record.substr(0, tab));
  if (words.size() < 2)
    return std::nullopt;
  TreeEntry entry;
  entry.path = std::string(record.substr(tab + 1));
  std::size_t slash = entry.path.rfind('/');
  entry.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
  entry.is_dir = words[1] == "tree";
  return entry;
}

bool compare_tree_entries(const TreeEntry& a, const TreeEntry& b) {
  if (a.is_dir != b.is_dir)
    return a.is_dir;
  return to_lower(a.name) < to_lower(b.name);
}

GitCli::GitCli(std::filesystem::path repo_path, const Limits& limits,
               std::chrono::milliseconds fetch_cap)
    : repo_path_(std::move(repo_path)), limits_(limits), fetch_cap_(fetch_cap) {}

// Push and fetch talk to the server, and so may every command that writes files of the working
// copy: the Git LFS filter downloads the content of LFS files it does not have yet.
platform::RunLimits GitCli::talking_to_server() const {
  platform::RunLimits limits;
  limits.stall = limits_.child_stall;
  return limits;
}

Result<GitOutput> GitCli::run_git_output(const std::vector<std::string>& args,
                                         platform::RunLimits limits) const {
  if (limits.max_out == SIZE_MAX)
    limits.max_out = max_output_bytes;
  if (limits.max_err == SIZE_MAX)
    limits.max_err = max_error_bytes;
  auto run = run_git_command(repo_path_, args, limits, limits_.server_stall);
  if (!run)
    return std::move(run).error();

  std::string cmd = join(args, " ");
  log::debug(log_target, "git", {log::text("cmd", cmd)});
  if (!run->ok)
    log::warn(log_target, "git failed: " + run->text, {log::text("cmd", cmd)});
  return run;
}

Result<std::string> GitCli::run_git(const std::vector<std::string>& args,
                                    platform::RunLimits limits) const {
  auto run = run_git_output(args, limits);
  if (!run)
    return std::move(run).error();
  if (run->ok)
    return std::move(run->text);
  return CoreError::git(std::move(run->text));
}

Result<std::string> GitCli::run_git_trimmed(const std::vector<std::string>& args,
                                            platform::RunLimits limits) const {
  auto out = run_git(args, limits);
  if (!out)
    return std::move(out).error();
  return std::string(trim(*out));
}

Result<void> GitCli::switch_or_create_branch(const std::string& start, const std::string& branch) {
  if (auto valid = validate_branch_name(branch); !valid)
    return valid;
  auto exists = has_ref("refs/heads/" + branch);
  if (!exists)
    return std::move(exists).error();
  // "--no-track": a branch made from origin's base is not to follow it; its own branch on the
  // server becomes its upstream with the first push.
  auto checkout = *exists ? run_git_trimmed({"checkout", branch}, talking_to_server())
                          : run_git_trimmed({"checkout", "--no-track", "-b", branch, start},
                                            talking_to_server());
  if (!checkout)
    return std::move(checkout).error();
  return {};
}

Result<void> GitCli::checkout_branch(const std::string& branch) {
  auto out = run_git_trimmed({"checkout", branch}, talking_to_server());
  if (!out)
    return std::move(out).error();
  return {};
}

Result<void> GitCli::switch_branch(const std::string& branch) {
  if (auto valid = validate_branch_name(branch); !valid)
    return valid;
  // "switch", not "checkout": a name that is no branch is refused instead of being taken for a
  // path to restore, which would throw edits away.
  auto out = run_git_trimmed({"switch", branch});
  if (!out)
    return std::move(out).error();
  return {};
}

Result<bool> GitCli::commit_all(const std::string& message) {
  if (auto added = run_git_trimmed({"add", "-A"}); !added)
    return std::move(added).error();
  auto status = run_git_trimmed({"status", "--porcelain"});
  if (!status)
    return std::move(status).error();
  if (status->empty())
    return false;
  if (auto committed = run_git_trimmed({"commit", "-m", message}); !committed)
    return std::move(committed).error();
  return true;
}

namespace {

// A push that git or git-lfs refused. git-lfs names the locked files that stopped it, and their
// holders, on standard output.
CoreError push_error(GitOutput run) {
  auto error = CoreError::git(std::move(run.text));
  auto listed = trim(run.failed_out);
  if (!is_locked_files_refusal(error) || listed.empty())
    return error;
  return CoreError::git(cut_text(error.detail() + "\n" + std::string(listed), error_text_limit));
}

} // namespace

Result<void> GitCli::push(const std::string& remote, const std::string& branch) {
  // The Git LFS content first, by git-lfs itself: the pre-push hook that would send it may be
  // missing, elsewhere or not calling git-lfs at all, and a push of pointers without their
  // content leaves the server with files nobody can fetch. Content the server has is skipped.
  if (auto content = run_git_output({"lfs", "push", remote, branch}, talking_to_server()); !content)
    return std::move(content).error();
  else if (!content->ok)
    return push_error(std::move(*content));
  auto run = run_git_output({"push", "-u", remote, branch}, talking_to_server());
  if (!run)
    return std::move(run).error();
  if (run->ok)
    return {};
  return push_error(std::move(*run));
}

bool is_locked_files_refusal(const CoreError& push_error) {
  return push_error.kind() == CoreError::Kind::Git &&
         push_error.detail().find("Cannot update locked files") != std::string::npos;
}

bool is_rejected_as_not_fast_forward(const CoreError& push_error) {
  if (push_error.kind() != CoreError::Kind::Git)
    return false;
  const std::string& text = push_error.detail();
  // git's reasons for a rejected update of a branch the server has moved on from; "stale info"
  // is a lease that failed, "fetch first" a tip the copy has never seen.
  return text.find("[rejected]") != std::string::npos &&
         (text.find("non-fast-forward") != std::string::npos ||
          text.find("fetch first") != std::string::npos ||
          text.find("stale info") != std::string::npos);
}

Result<std::string> GitCli::current_branch() {
  return run_git_trimmed({"rev-parse", "--abbrev-ref", "HEAD"});
}

Result<RepoHealth> GitCli::status(const std::string& base_branch) {
  auto branch = run_git_trimmed({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch)
    return std::move(branch).error();
  // -z: paths come unquoted whatever characters they hold, and a rename names its new path on
  // its own, so each entry can be sent back to git or git-lfs as it is.
  platform::RunLimits listing;
  listing.max_out = max_listing_bytes;
  // Health reads this beside the engine's jobs: a status that refreshed the index would take its
  // lock, and a commit or switch in the same copy then would fail on it.
  auto porcelain = run_git({"--no-optional-locks", "status", "--porcelain", "-z"}, listing);
  if (!porcelain)
    return std::move(porcelain).error();

  RepoHealth health;
  health.branch = std::move(*branch);
  health.changed = parse_status_z(*porcelain);
  health.clean = health.changed.empty();
  // No remote base branch (or no remote at all) is no failure: the counts stay 0.
  auto counts =
      run_git_trimmed({"rev-list", "--left-right", "--count", "origin/" + base_branch + "...HEAD"});
  if (counts) {
    auto parsed = parse_left_right_count(*counts);
    health.behind = parsed.behind;
    health.ahead = parsed.ahead;
  }
  // The counts are against the branch as last fetched. Whether the server still has it is for
  // the last contact with the server to say: health is asked often and never waits on it.
  return health;
}

Result<void> GitCli::reset_to_remote(const std::string& branch) {
  // A fetch that fails or hangs (no network) must not keep the reset from happening: after the
  // cap it is left running on its own and the reset uses what was fetched before.
  auto fetch = talking_to_server();
  fetch.timeout = fetch_cap_;
  (void)run_git_trimmed({"fetch", "origin"}, fetch);
  if (auto out = run_git_trimmed({"checkout", "-f", branch}, talking_to_server()); !out)
    return std::move(out).error();
  if (auto out = run_git_trimmed({"reset", "--hard", "origin/" + branch}, talking_to_server());
      !out)
    return std::move(out).error();
  if (auto out = run_git_trimmed({"clean", "-ffd"}); !out)
    return std::move(out).error();
  return {};
}

Result<std::vector<std::string>> GitCli::list_branches() {
  auto out = run_git_trimmed({"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  if (!out)
    return std::move(out).error();
  std::vector<std::string> branches;
  for (auto line : split_lines(*out)) {
    auto name = trim(line);
    if (!name.empty())
      branches.emplace_back(name);
  }
  return branches;
}

Result<void> GitCli::delete_branch(const std::string& name) {
  if (auto valid = validate_branch_name(name); !valid)
    return valid;
  auto out = run_git_trimmed({"branch", "-D", "--", name});
  if (!out)
    return std::move(out).error();
  return {};
}

Result<std::vector<std::string>> GitCli::search_files(const std::string& query, std::size_t limit) {
  // -z, untrimmed: every path exactly as stored, which is what a check-out must send back.
  platform::RunLimits listing;
  listing.max_out = max_listing_bytes;
  auto out = run_git({"ls-files", "-z"}, listing);
  if (!out)
    return std::move(out).error();
  std::string needle = to_lower(trim(query));
  std::vector<std::string> found;
  for (auto path : split_nul(*out)) {
    if (found.size() >= limit)
      break;
    if (path.empty())
      continue;
    if (needle.empty() || to_lower(path).find(needle) != std::string::npos)
      found.emplace_back(path);
  }
  return found;
}

Result<std::vector<TreeEntry>> GitCli::list_tree(const std::string& dir) {
  std::string_view d = dir;
  while (!d.empty() && d.front() == '/')
    d.remove_prefix(1);
  while (!d.empty() && d.back() == '/')
    d.remove_suffix(1);
  if ((!d.empty() && d.front() == '-') || has_parent_segment(d))
    return CoreError::git("invalid path: " + std::string(d));

  std::vector<std::string> args = {"ls-tree", "-z", "HEAD"};
  if (!d.empty()) {
    args.emplace_back("--");
    args.push_back(std::string(d) + "/");
  }
  auto out = run_git_trimmed(args);
  if (!out)
    return std::move(out).error();

  // Sort on keys lower-cased once rather than at every comparison.
  std::vector<std::pair<std::string, TreeEntry>> keyed;
  for (auto record : split_nul(*out)) {
    if (record.empty())
      continue;
    if (auto entry = parse_tree_entry(record)) {
      std::string key = to_lower(entry->name);
      keyed.emplace_back(std::move(key), std::move(*entry));
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir)
      return a.second.is_dir;
    return a.first < b.first;
  });
  std::vector<TreeEntry> entries;
  entries.reserve(keyed.size());
  for (auto& [key, entry] : keyed)
    entries.push_back(std::move(entry));
  return entries;
}

Result<void> GitCli::restore_file_from_remote(const std::string& branch, const std::string& path) {
  // ":(literal)": the path names one file; as a plain pathspec "*" or "[" in it would restore
  // every file it matches and throw away the edits in those.
  const std::string literal = ":(literal)" + path;
  // Listed rather than looked up: a missing file is an answer, not a failed git run for the log.
  auto listed =
      run_git({"ls-tree", "-z", "--name-only", "--full-tree", "origin/" + branch, "--", path});
  if (!listed)
    return std::move(listed).error();
  auto names = split_nul(*listed);
  if (std::ranges::find(names, std::string_view(path)) == names.end()) {
    // A file the branch does not have (added in the task, or deleted on the server since): as
    // the branch has it is not there at all.
    if (auto out = run_git_trimmed({"rm", "-q", "-f", "--ignore-unmatch", "--", literal}); !out)
      return std::move(out).error();
    std::error_code ec;
    std::filesystem::remove(repo_path_ / std::filesystem::path(path), ec);
    if (ec)
      return CoreError::io(fmt::format("could not remove '{}': {}", path, ec.message()));
    return {};
  }
  auto out = run_git_trimmed({"checkout", "origin/" + branch, "--", literal}, talking_to_server());
  if (!out)
    return std::move(out).error();
  return {};
}

namespace {

// What the configuration files git reads a remote's address from look like now: each one's
// inode, size and change time (git writes its configuration by renaming a new file over the old,
// so every change is seen). Empty when the working copy's git folder cannot be found.
std::string config_files_state(const std::filesystem::path& repo) {
  auto git_dir = common_git_folder(repo);
  if (git_dir.empty())
    return {};
  std::vector<std::filesystem::path> files = {git_dir / "config", git_dir / "config.worktree"};
  // A `.git` file names the git folder; a `.git` folder changes with every index write.
  if (git_dir != repo / ".git")
    files.push_back(repo / ".git");
  auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  if (auto global = env("GIT_CONFIG_GLOBAL"); !global.empty())
    files.emplace_back(global);
  if (auto home = env("HOME"); !home.empty()) {
    files.push_back(std::filesystem::path(home) / ".gitconfig");
    files.push_back(std::filesystem::path(home) / ".config" / "git" / "config");
  }
  if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty())
    files.push_back(std::filesystem::path(xdg) / "git" / "config");
  if (auto system = env("GIT_CONFIG_SYSTEM"); !system.empty())
    files.emplace_back(system);
  files.emplace_back("/etc/gitconfig");
  std::string state;
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      state += fmt::format("{}:-;", file.string());
      continue;
    }
    state +=
        fmt::format("{}:{}:{}:{}.{}:{}.{};", file.string(), st.st_ino, st.st_size,
                    st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  // Settings that change what git reads besides the files.
  for (const char* name : {"GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"})
    state += fmt::format("{}={};", name, env(name));
  return state;
}

} // namespace

Result<std::string> GitCli::origin_url() {
  auto files = config_files_state(repo_path_);
  std::lock_guard hold(*origin_mutex_);
  if (!files.empty() && *origin_memo_ && (*origin_memo_)->files == files)
    return (*origin_memo_)->url;
  auto url = read_origin_url();
  if (url && !files.empty())
    *origin_memo_ = OriginMemo{std::move(files), *url};
  return url;
}

bool GitCli::folder_missing() const {
  // A folder deleted while git-lfs worked in it can come back holding only what git-lfs wrote
  // last (.git/lfs/...): no repository is there either. A linked worktree's .git is a file.
  std::error_code ec;
  const auto dot_git = repo_path_ / ".git";
  return !std::filesystem::is_directory(repo_path_, ec) ||
         !(std::filesystem::is_regular_file(dot_git, ec) ||
           std::filesystem::exists(dot_git / "HEAD", ec));
}

Result<std::string> GitCli::read_origin_url() {
  auto url = run_git_trimmed({"remote", "get-url", "origin"});
  if (url)
    return url;
  // git fails alike for a copy without origin and for a folder it cannot read: ask which.
  auto remotes = run_git({"remote"});
  if (!remotes)
    return std::move(remotes).error();
  for (auto name : split_lines(*remotes))
    if (trim(name) == "origin")
      return url;
  return std::string();
}

Result<std::filesystem::path> GitCli::git_path(const std::string& name) const {
  auto out = run_git_trimmed({"rev-parse", "--git-path", name});
  if (!out)
    return std::move(out).error();
  std::filesystem::path path(*out);
  return path.is_absolute() ? path : repo_path_ / path;
}

Result<UnfinishedWork> GitCli::unfinished_work() {
  // The files git keeps while an operation waits for the user, the first one found naming it:
  // the rebase first, since it is what the user started whatever else its steps leave.
  static const std::pair<const char*, const char*> marks[] = {{"rebase-merge", "rebase"},
                                                              {"rebase-apply", "rebase"},
                                                              {"MERGE_HEAD", "merge"},
                                                              {"CHERRY_PICK_HEAD", "cherry-pick"},
                                                              {"REVERT_HEAD", "revert"}};
  std::vector<std::string> args = {"rev-parse"};
  for (const auto& [file, operation] : marks) {
    args.emplace_back("--git-path");
    args.emplace_back(file);
  }
  auto found = run_git(args);
  if (!found)
    return std::move(found).error();
  auto lines = split_lines(trim(*found));
  UnfinishedWork work;
  for (std::size_t i = 0; i < std::size(marks) && i < lines.size(); ++i) {
    std::filesystem::path path(std::string(lines[i]));
    if (path.is_relative())
      path = repo_path_ / path;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      continue;
    work.operation = marks[i].second;
    // "git am" keeps its patches where a rebase of the apply kind keeps its own.
    if (std::string_view(marks[i].first) == "rebase-apply" &&
        std::filesystem::exists(path / "applying", ec))
      work.operation = "am";
    break;
  }
  auto unmerged = run_git({"ls-files", "--unmerged", "-z"});
  if (!unmerged)
    return std::move(unmerged).error();
  work.unmerged = parse_unmerged_z(*unmerged);
  return work;
}

Result<std::vector<std::string>> GitCli::paths_to_commit() {
  // Every file of an untracked folder, and a rename as its two paths: each may be a locked file.
  platform::RunLimits listing;
  listing.max_out = max_listing_bytes;
  auto out = run_git({"--no-optional-locks", "status", "--porcelain", "-z", "--no-renames",
                      "--untracked-files=all"},
                     listing);
  if (!out)
    return std::move(out).error();
  return parse_status_z(*out);
}

Result<std::vector<std::string>> GitCli::paths_committed_since(const std::string& base_branch,
                                                               const std::string& branch) {
  for (const auto* name : {&base_branch, &branch})
    if (auto valid = validate_branch_name(*name); !valid)
      return valid.error();
  platform::RunLimits listing;
  listing.max_out = max_listing_bytes;
  // --no-renames: a file moved away from a locked path changes that path too.
  auto out = run_git({"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                      "refs/remotes/origin/" + base_branch + "...refs/heads/" + branch, "--"},
                     listing);
  if (!out)
    return std::move(out).error();
  return nul_paths(*out);
}

Result<std::vector<std::string>>
GitCli::tracked_ignoring_case(const std::vector<std::string>& paths) {
  std::vector<std::string> tracked;
  for (std::size_t at = 0; at < paths.size(); at += paths_per_command) {
    // "literal": a "*" in a name is that character; "icase": letter case aside.
    std::vector<std::string> args = {"ls-files", "-z", "--"};
    auto end = std::min(paths.size(), at + paths_per_command);
    for (auto i = at; i < end; ++i)
      args.push_back(":(literal,icase)" + paths[i]);
    platform::RunLimits listing;
    listing.max_out = max_listing_bytes;
    auto out = run_git(args, listing);
    if (!out)
      return std::move(out).error();
    auto found = nul_paths(*out);
    tracked.insert(tracked.end(), found.begin(), found.end());
  }
  return tracked;
}

Result<bool> GitCli::lfs_set_up() const {
  // The filter: git-lfs's own set-up writes "clean" and "process"; either makes commits store
  // pointers.
  auto config = run_git({"config", "-z", "--list"});
  if (!config)
    return std::move(config).error();
  bool filter = false;
  for (auto entry : split_nul(*config)) {
    auto newline = entry.find('\n');
    auto key = to_lower(entry.substr(0, newline));
    if ((key == "filter.lfs.clean" || key == "filter.lfs.process") &&
        newline != std::string_view::npos && !trim(entry.substr(newline + 1)).empty())
      filter = true;
  }
  // The push hook is not looked at: hooks may live elsewhere (core.hooksPath) or be chained by a
  // hook manager, and no text in them proves anything. The check-in pushes the content itself
  // (push), so pointers never reach the server without it.
  return filter;
}

Result<std::vector<std::string>> GitCli::lfs_paths_without_filter() {
  auto set_up = lfs_set_up();
  if (!set_up)
    return std::move(set_up).error();
  if (*set_up)
    return std::vector<std::string>{};
  auto paths = paths_to_commit();
  if (!paths)
    return std::move(paths).error();
  // A deleted file is committed without its content: only the files still there matter.
  std::vector<std::string> present;
  for (const auto& path : *paths) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(repo_path_ / path, ec))
      present.push_back(path);
  }
  std::vector<std::string> tracked;
  for (std::size_t at = 0; at < present.size(); at += paths_per_command) {
    std::vector<std::string> args = {"check-attr", "-z", "filter", "--"};
    auto end = std::min(present.size(), at + paths_per_command);
    args.insert(args.end(), present.begin() + static_cast<std::ptrdiff_t>(at),
                present.begin() + static_cast<std::ptrdiff_t>(end));
    auto out = run_git(args);
    if (!out)
      return std::move(out).error();
    auto filtered = parse_lfs_filtered_z(*out);
    tracked.insert(tracked.end(), filtered.begin(), filtered.end());
  }
  return tracked;
}

Result<std::vector<std::string>> GitCli::remote_branches(const std::string& prefix) {
  // The prefix ends up in a pattern: nothing in it may be a wildcard.
  if (auto valid = validate_branch_name(prefix); !valid)
    return valid.error();
  auto out = run_git({"ls-remote", "--heads", "origin", "refs/heads/" + prefix + "*"},
                     talking_to_server());
  if (!out)
    return std::move(out).error();
  std::vector<std::string> names;
  for (auto& name : parse_remote_heads(*out))
    if (name.starts_with(prefix))
      names.push_back(std::move(name));
  return names;
}

Result<bool> GitCli::has_remote_tracking_branch(const std::string& branch) {
  return has_ref("refs/remotes/origin/" + branch);
}

// Listed rather than verified: a missing ref is an answer, not a failed git run for the log.
Result<bool> GitCli::has_ref(const std::string& ref) const {
  auto out = run_git({"for-each-ref", "--format=%(refname)", ref});
  if (!out)
    return std::move(out).error();
  for (auto line : split_lines(*out))
    if (trim(line) == ref)
      return true;
  return false;
}

Result<std::string> GitCli::branch_tip(const std::string& branch) {
  if (auto valid = validate_branch_name(branch); !valid)
    return valid.error();
  return run_git_trimmed(
      {"rev-parse", "--verify", "--end-of-options", "refs/heads/" + branch + "^{commit}"});
}

Result<bool> GitCli::server_branch_contains(const std::string& branch, const std::string& commit) {
  if (auto valid = validate_branch_name(branch); !valid)
    return valid.error();
  if (commit.empty() || !std::ranges::all_of(commit, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return CoreError::git(fmt::format("'{}' is not a commit id", commit));
  // Only the one branch, and no FETCH_HEAD: this may run beside the user's own operations.
  auto fetch = talking_to_server();
  fetch.timeout = fetch_cap_;
  const std::string tracking = "refs/remotes/origin/" + branch;
  if (auto fetched = run_git_trimmed({"fetch", "--no-write-fetch-head", "--no-tags", "origin",
                                      "+refs/heads/" + branch + ":" + tracking},
                                     fetch);
      !fetched)
    return std::move(fetched).error();
  // Fails for a commit the copy does not have: no answer rather than "no".
  auto out = run_git({"for-each-ref", "--format=%(refname)", "--contains", commit, tracking});
  if (!out)
    return std::move(out).error();
  return std::ranges::any_of(split_lines(*out),
                             [&](std::string_view line) { return trim(line) == tracking; });
}

Result<void> GitCli::undo_last_commit() {
  auto out = run_git_trimmed({"reset", "-q", "HEAD~1", "--"});
  if (!out)
    return std::move(out).error();
  return {};
}

BaseFetch GitCli::fetch_base(const std::string& base, const std::string& branch_prefix) {
  if (auto valid = validate_branch_name(base); !valid)
    return {BaseFetch::Outcome::Unreachable, valid.error().display(), {}};
  // Only the base and the task branches: a whole fetch would bring every other user's branches
  // along, and their objects, each time a task starts.
  std::vector<std::string> args = {"fetch", "--no-tags", "origin",
                                   "+refs/heads/" + base + ":refs/remotes/origin/" + base};
  // The prefix ends up in a pattern: nothing in it may be a wildcard.
  if (!branch_prefix.empty() && validate_branch_name(branch_prefix))
    args.push_back("+refs/heads/" + branch_prefix + "*:refs/remotes/origin/" + branch_prefix + "*");
  auto fetched = run_git_output(args, talking_to_server());
  if (!fetched)
    return {BaseFetch::Outcome::Unreachable, fetched.error().display(), {}};
  if (fetched->ok)
    return {};
  if (fetched->text.find("couldn't find remote ref") == std::string::npos)
    return {BaseFetch::Outcome::Unreachable, fetched->text, {}};
  BaseFetch missing{BaseFetch::Outcome::BaseMissing, {}, {}};
  // The server answered a moment ago: asking it which branch it uses now costs one more round.
  auto head = run_git({"ls-remote", "--symref", "origin", "HEAD"}, talking_to_server());
  if (head)
    for (auto line : split_lines(*head)) {
      constexpr std::string_view symref = "ref: refs/heads/";
      if (!line.starts_with(symref))
        continue;
      auto rest = line.substr(symref.size());
      missing.default_branch = std::string(trim(rest.substr(0, rest.find('\t'))));
      break;
    }
  return missing;
}

Result<std::vector<std::string>> GitCli::tracking_branches(const std::string& prefix) {
  if (auto valid = validate_branch_name(prefix); !valid)
    return valid.error();
  const std::string root = "refs/remotes/origin/";
  auto out = run_git({"for-each-ref", "--format=%(refname)", root + prefix + "*"});
  if (!out)
    return std::move(out).error();
  std::vector<std::string> names;
  for (auto line : split_lines(*out)) {
    auto ref = trim(line);
    if (ref.starts_with(root) && ref.substr(root.size()).starts_with(prefix))
      names.emplace_back(ref.substr(root.size()));
  }
  return names;
}

Result<std::vector<std::string>> GitCli::newer_on_remote(const std::string& base,
                                                         const std::vector<std::string>& paths) {
  if (paths.empty())
    return std::vector<std::string>{};
  if (auto valid = validate_branch_name(base); !valid)
    return valid.error();
  // Three dots: what the base did since HEAD's branch left it, not what the task did.
  std::vector<std::string> args = {"diff", "--no-renames",          "--name-only",
                                   "-z",   "HEAD...origin/" + base, "--"};
  for (const auto& path : paths)
    args.push_back(":(literal)" + path);
  auto out = run_git(args);
  if (!out)
    return std::move(out).error();
  return nul_paths(*out);
}

Result<void> GitCli::enable_lock_verification() {
  auto url = run_git_trimmed({"remote", "get-url", "origin"});
  if (!url)
    return std::move(url).error();
  if (url->empty())
    return {};
  if (auto set = run_git_trimmed({"config", "lfs." + *url + ".locksverify", "true"}); !set)
    return std::move(set).error();
  return {};
}

} // namespace brindle
