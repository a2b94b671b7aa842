// What the page asks of a repository: its locks, the working copy's health, branches and files.

#include "core/engine/engine.hpp"

#include <algorithm>

namespace brindle {

namespace {

constexpr std::size_t default_search_limit = 40;
constexpr std::size_t max_search_limit = 200;

} // namespace

std::size_t effective_search_limit(std::optional<std::uint64_t> limit) {
  if (!limit)
    return default_search_limit;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, max_search_limit));
}

Result<std::vector<Lock>> Engine::list_repo_locks(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  if (auto origin = check_origin(*entry); !origin)
    return origin.error();
  return entry->lfs->list_locks();
}

Result<RepoHealthSource> Engine::health_source(const std::string& full_name) const {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  RepoHealthSource source{
      std::move(*entry), server_url_, {}, {}, remote_missing_.contains(full_name)};
  if (auto contact = contacts_.find(full_name); contact != contacts_.end()) {
    source.base_missing = contact->second.base_missing;
    source.unreachable = contact->second.unreachable;
  }
  return source;
}

std::unordered_map<std::string, RepoHealthSource> Engine::health_sources() const {
  std::unordered_map<std::string, RepoHealthSource> sources;
  for (const auto& [name, entry] : repos_)
    sources.emplace(name, *health_source(name));
  return sources;
}

Result<RepoHealth> Engine::repo_health(const std::string& full_name) const {
  auto source = health_source(full_name);
  if (!source)
    return source.error();
  return read_repo_health(*source);
}

Result<RepoHealth> read_repo_health(const RepoHealthSource& source) {
  const RepoEntry& entry = source.entry;
  // Nothing of the copy to tell but that it is gone.
  if (entry.git->folder_missing()) {
    RepoHealth gone;
    gone.folder_missing = true;
    gone.remote_missing = source.remote_missing;
    return gone;
  }
  auto health = entry.git->status(entry.base_branch);
  if (!health)
    return health.error();
  // Of the server, only what the last contact with it said: health is asked after every click,
  // and a server that hangs must not hold it.
  if (source.base_missing)
    health->base_missing = source.base_missing;
  health->server_unreachable = source.unreachable;
  health->remote_missing = source.remote_missing;
  auto mismatch = origin_mismatch(entry, source.server_url);
  if (!mismatch)
    return mismatch.error();
  health->origin_mismatch = std::move(*mismatch);
  // Another repository's branches say nothing of this project's base branch.
  if (health->origin_mismatch)
    health->base_missing.reset();
  // Only a clone of the project can take its locks at the wrong place; what git-lfs could not
  // say here, every lock operation reports when it is asked for.
  if (!health->origin_mismatch)
    if (auto endpoint = lfs_endpoint_mismatch(entry, source.server_url); endpoint)
      health->lfs_endpoint_mismatch = std::move(*endpoint);
  auto unfiltered = entry.git->lfs_paths_without_filter();
  if (!unfiltered)
    return unfiltered.error();
  if (!unfiltered->empty())
    health->lfs_not_set_up = LfsNotSetUp{std::move(*unfiltered)};
  // Shown until it is finished, as check-in and task start refuse meanwhile.
  auto work = entry.git->unfinished_work();
  if (!work)
    return work.error();
  if (!work->empty())
    health->unfinished = Unfinished{std::move(work->operation), std::move(work->unmerged)};
  return health;
}

Result<std::vector<std::string>> Engine::list_repo_branches(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->git->list_branches();
}

Result<std::vector<std::string>> Engine::search_repo_files(const std::string& full_name,
                                                           const std::string& q,
                                                           std::optional<std::uint64_t> limit) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->git->search_files(q, effective_search_limit(limit));
}

Result<std::vector<TreeEntry>> Engine::list_repo_tree(const std::string& full_name,
                                                      const std::string& dir) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  return entry->git->list_tree(dir);
}

} // namespace brindle
