#pragma once

#include "core/engine/engine.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace brindle::daemon::api {

// What each repository's health is read from, as the engine's last job left it. The engine's
// worker refreshes it after every job; a health request reads its repository's from any thread
// and reads the copy on the blocking pool, so it never waits behind a job that waits on the
// server.
class RepoHealthSources {
public:
  // On the engine's worker, or before it exists.
  void refresh(const Engine& engine);
  // NotFound, as the engine says it, for a repository not registered.
  Result<RepoHealthSource> find(const std::string& full_name) const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RepoHealthSource> sources_;
};

} // namespace brindle::daemon::api
