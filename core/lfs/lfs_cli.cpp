#include "core/lfs/lfs_cli.hpp"

#include "core/git/git_folder.hpp"
#include "core/git/git_runner.hpp"
#include "core/platform/read_file.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace brindle {

inline auto json_record(json::For<RawOwner>) {
  return json::record("RawOwner", json::required("name", &RawOwner::name));
}

inline auto json_record(json::For<RawLock>) {
  return json::record(
      "RawLock", json::required("id", &RawLock::id), json::required("path", &RawLock::path),
      json::required("owner", &RawLock::owner), json::optional("locked_at", &RawLock::locked_at));
}

Lock to_lock(RawLock raw) {
  return Lock{std::move(raw.id), std::move(raw.path), std::move(raw.owner.name),
              std::move(raw.locked_at)};
}

Result<std::vector<Lock>> parse_locks_output(std::string_view output) {
  auto raw = json::read<std::vector<RawLock>>(output);
  if (!raw)
    return std::move(raw).error();
  std::vector<Lock> locks;
  locks.reserve(raw->size());
  for (auto& r : *raw)
    locks.push_back(to_lock(std::move(r)));
  return locks;
}

namespace {

bool lines_show(std::string_view listing, const std::vector<Lock>& locks) {
  auto take = [&](std::string_view expected) {
    if (!listing.starts_with(expected))
      return false;
    listing.remove_prefix(expected.size());
    return true;
  };
  auto skip_padding = [&] {
    while (listing.starts_with(' '))
      listing.remove_prefix(1);
  };
  for (const auto& lock : locks) {
    if (!take(lock.path))
      return false;
    skip_padding();
    if (!take("\t") || !take(lock.owner))
      return false;
    skip_padding();
    if (!take("\tID:") || !take(lock.id))
      return false;
    (void)take("\r");
    if (!take("\n") && !listing.empty())
      return false;
  }
  return trim(listing).empty();
}

} // namespace

bool listing_shows(std::string_view listing, const std::vector<Lock>& locks) {
  if (lines_show(listing, locks))
    return true;
  std::vector<Lock> by_path = locks;
  std::ranges::stable_sort(by_path, {}, &Lock::path);
  return lines_show(listing, by_path);
}

Result<RawLock> parse_lock_output(std::string_view output) {
  // Some versions print the new lock inside an array.
  std::string_view rest = trim(output);
  if (!rest.empty() && rest.front() == '[') {
    auto all = json::read<std::vector<RawLock>>(output);
    if (!all)
      return std::move(all).error();
    if (all->empty())
      return CoreError::lfs("git lfs lock returned an empty result");
    return std::move(all->front());
  }
  return json::read<RawLock>(output);
}

LfsCli::LfsCli(std::filesystem::path repo_path, const Limits& limits)
    : repo_path_(std::move(repo_path)), limits_(limits) {}

Result<std::string> parse_lfs_env_endpoint(std::string_view env) {
  for (auto line : split_lines(env)) {
    if (!line.starts_with("Endpoint="))
      continue;
    line.remove_prefix(std::string_view("Endpoint=").size());
    if (auto auth = line.rfind(" (auth="); auth != std::string_view::npos)
      line = line.substr(0, auth);
    return std::string(trim(line));
  }
  return CoreError::lfs("git lfs env names no endpoint for the working copy");
}

std::vector<LfsCli::FileStamp> LfsCli::endpoint_sources() const {
  std::vector<FileStamp> stamps;
  for (const auto& file : endpoint_files_) {
    FileStamp stamp;
    std::error_code ec;
    auto status = std::filesystem::status(file, ec);
    if (!ec && std::filesystem::exists(status)) {
      stamp.exists = true;
      stamp.size = std::filesystem::file_size(file, ec);
      stamp.modified = std::filesystem::last_write_time(file, ec);
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

Result<std::string> LfsCli::lock_endpoint() {
  std::lock_guard guard(endpoint_mutex_);
  if (endpoint_files_.empty()) {
    auto common =
        run_git_command(repo_path_, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, {},
                        limits_.server_stall);
    if (!common)
      return std::move(common).error();
    if (!common->ok)
      return CoreError::lfs(std::move(common->text));
    endpoint_files_.push_back(std::filesystem::path(std::string(trim(common->text))) / "config");
    endpoint_files_.push_back(repo_path_ / ".lfsconfig");
    if (const char* home = std::getenv("HOME"); home && *home)
      endpoint_files_.push_back(std::filesystem::path(home) / ".gitconfig");
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
      endpoint_files_.push_back(std::filesystem::path(xdg) / "git" / "config");
    else if (const char* home = std::getenv("HOME"); home && *home)
      endpoint_files_.push_back(std::filesystem::path(home) / ".config" / "git" / "config");
  }
  // Stamped before asking: a change while git-lfs reads makes the next ask read again.
  auto stamps = endpoint_sources();
  if (!endpoint_.empty() && stamps == endpoint_stamps_)
    return endpoint_;
  // Only configuration is read: the lock commands' deadline, set for a round trip to the
  // server, would fail the start of every operation on a machine busy enough to be slow here.
  auto env = run_lfs({"env"}, max_output_bytes, Kind::LocalRead);
  if (!env)
    return std::move(env).error();
  auto endpoint = parse_lfs_env_endpoint(*env);
  if (!endpoint)
    return endpoint;
  endpoint_ = *endpoint;
  endpoint_stamps_ = std::move(stamps);
  return endpoint_;
}

namespace {

// git-lfs lists no locks and exits with 0 when the server wants credentials it cannot get: the
// only sign is git's own "fatal:" line from asking for them. An empty list then would claim that
// nobody holds anything.
bool reports_a_failure(std::string_view err) {
  for (auto line : split_lines(err))
    if (line.starts_with("fatal:"))
      return true;
  return false;
}

} // namespace

Result<std::string> LfsCli::run_lfs(const std::vector<std::string>& args, std::size_t max_out,
                                    Kind kind) const {
  std::vector<std::string> git_args = {"lfs"};
  git_args.insert(git_args.end(), args.begin(), args.end());
  platform::RunLimits limits;
  limits.stall = limits_.child_stall;
  if (kind == Kind::LockCommand)
    limits.deadline = limits_.lock_command;
  limits.max_out = max_out;
  limits.max_err = max_error_bytes;
  auto run = run_git_command(repo_path_, git_args, limits, limits_.server_stall);
  if (!run)
    return std::move(run).error();
  if (!run->ok)
    return CoreError::lfs(std::move(run->text));
  if (reports_a_failure(run->err))
    return CoreError::lfs(cut_text(trim(run->err), error_text_limit));
  return std::move(run->text);
}

namespace {

// The folder git-lfs keeps its copies of lock listings in (one file named "remote" per branch).
// Empty when the working copy's git folder cannot be found from `.git` alone; the listing then
// takes the two-command way.
std::filesystem::path listing_cache_folder(const std::filesystem::path& repo) {
  auto git_dir = common_git_folder(repo);
  if (git_dir.empty())
    return {};
  return git_dir / "lfs" / "cache" / "locks";
}

std::vector<std::filesystem::path> cached_listings(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "remote" && it->is_regular_file(ec))
      found.push_back(it->path());
  return found;
}

// Two listings in one working copy at once would each take the other's copy for its own.
std::shared_ptr<std::mutex> listing_guard(const std::filesystem::path& repo) {
  static std::mutex guards_mutex;
  static std::map<std::filesystem::path, std::shared_ptr<std::mutex>> guards;
  std::lock_guard lock(guards_mutex);
  auto& guard = guards[repo.lexically_normal()];
  if (!guard)
    guard = std::make_shared<std::mutex>();
  return guard;
}

} // namespace

Result<std::vector<Lock>> LfsCli::list_locks() {
  // `locks --json` prints "[]" and exits with 0 for a listing that failed, but git-lfs writes its
  // copy of a listing only once the server has answered the whole of it properly. So with every
  // earlier copy gone, a copy that holds exactly what was printed shows a listing to trust, from
  // one git-lfs run. No such copy (a failure, or git-lfs keeping its files elsewhere) takes the
  // two-command way, which also brings git-lfs's own explanation of a failure.
  auto cache = listing_cache_folder(repo_path_);
  if (cache.empty())
    return list_locks_twice();
  // Another listing of this copy is under way (the poller's, say, held by a server that hangs):
  // waiting for it would hold this one, a user's, for as long. The two-command way needs no
  // cache of its own making.
  auto guard = listing_guard(repo_path_);
  std::unique_lock hold(*guard, std::try_to_lock);
  if (!hold.owns_lock())
    return list_locks_twice();
  for (const auto& stale : cached_listings(cache)) {
    std::error_code ec;
    std::filesystem::remove(stale, ec);
    if (ec)
      return list_locks_twice();
  }
  auto printed = run_lfs({"locks", "--json"}, max_listing_bytes);
  if (!printed)
    return std::move(printed).error();
  auto kept = cached_listings(cache);
  if (kept.size() != 1)
    return list_locks_twice();
  auto copy = platform::read_file(kept.front(), max_listing_bytes);
  if (!copy || trim(*copy) != trim(*printed))
    return list_locks_twice();
  return parse_locks_output(*printed);
}

Result<std::vector<Lock>> LfsCli::list_locks_twice() {
  for (int attempt = 1;; ++attempt) {
    auto shown = run_lfs({"locks"}, max_listing_bytes);
    if (!shown)
      return std::move(shown).error();
    auto cached = run_lfs({"locks", "--cached", "--json"}, max_listing_bytes);
    if (!cached)
      return std::move(cached).error();
    auto locks = parse_locks_output(*cached);
    if (!locks || listing_shows(*shown, *locks))
      return locks;
    if (attempt == 2)
      return CoreError::lfs(
          "git lfs locks: the listing and the copy git-lfs kept of it differ (a branch switch or "
          "another lock listing in this working copy at the same moment); try again");
  }
}

Result<std::optional<Lock>> LfsCli::lock_of(const std::string& path) {
  // One argument: a path is never taken for an option.
  const std::string filter = "--path=" + path;
  for (int attempt = 1;; ++attempt) {
    auto shown = run_lfs({"locks", filter});
    if (!shown)
      return std::move(shown).error();
    auto answered = run_lfs({"locks", filter, "--json"});
    if (!answered)
      return std::move(answered).error();
    auto locks = parse_locks_output(*answered);
    if (!locks)
      return std::move(locks).error();
    if (listing_shows(*shown, *locks)) {
      auto it = std::ranges::find(*locks, path, &Lock::path);
      if (it == locks->end())
        return std::optional<Lock>{};
      return std::optional<Lock>{std::move(*it)};
    }
    if (attempt == 2)
      return CoreError::lfs(fmt::format("git lfs locks --path: the two answers about '{}' differ "
                                        "(the lock changed between them); try again",
                                        path));
  }
}

Result<RawLock> LfsCli::lock(const std::string& path) {
  // "--" ends the options: a file named "-x.psd" is a path, never a flag.
  auto out = run_lfs({"lock", "--json", "--", path});
  if (!out)
    return std::move(out).error();
  return parse_lock_output(*out);
}

Result<void> LfsCli::unlock(const std::string& path, bool force) {
  std::vector<std::string> args = {"unlock"};
  if (force)
    args.emplace_back("--force");
  args.emplace_back("--");
  args.push_back(path);
  auto out = run_lfs(args);
  if (!out)
    return std::move(out).error();
  return {};
}

Result<void> LfsCli::unlock_id(const std::string& id, bool force) {
  // One argument: an id is never taken for an option.
  std::vector<std::string> args = {"unlock", "--id=" + id};
  if (force)
    args.emplace_back("--force");
  auto out = run_lfs(args);
  if (!out)
    return std::move(out).error();
  return {};
}

} // namespace brindle
