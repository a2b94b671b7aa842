#include "daemon/api/repo_health_sources.hpp"

namespace brindle::daemon::api {

void RepoHealthSources::refresh(const Engine& engine) {
  auto sources = engine.health_sources();
  // Swapped, so that the map before is freed outside the lock.
  {
    std::lock_guard lock(mutex_);
    sources_.swap(sources);
  }
}

Result<RepoHealthSource> RepoHealthSources::find(const std::string& full_name) const {
  std::lock_guard lock(mutex_);
  auto found = sources_.find(full_name);
  if (found == sources_.end())
    return repo_not_found(full_name);
  return found->second;
}

} // namespace brindle::daemon::api
