#include "core/engine/sync_pass.hpp"

#include "core/engine/engine.hpp"
#include "core/model/task.hpp"

#include <set>
#include <string_view>

namespace brindle {

namespace {

// Asks the server about the paths the listing did not show, as many as a pass may: a merged
// task's files first, then the plan's watched paths in their order.
void ask_about_missing(const SyncPlan::Repo& repo, const std::vector<std::string>& merged_files,
                       SyncReading::RepoLocks& read) {
  if (!read.locks)
    return;
  std::set<std::string_view> listed;
  for (const auto& lock : *read.locks)
    listed.insert(lock.path);
  auto ask = [&](const std::string& path) {
    if (read.asked.size() >= max_path_questions || listed.contains(path) ||
        read.asked.contains(path))
      return;
    read.asked.emplace(path, repo.lfs->lock_of(path));
  };
  for (const auto& path : merged_files)
    ask(path);
  for (const auto& path : repo.watched)
    ask(path);
}

} // namespace

SyncReading read_server(const SyncPlan& plan) {
  SyncReading reading;
  reading.repos.reserve(plan.repos.size());
  for (const auto& repo : plan.repos)
    reading.repos.push_back({repo.name, repo.lfs->list_locks(), {}});

  reading.pulls.reserve(plan.pulls.size());
  for (const auto& pull : plan.pulls) {
    auto answer = [&]() -> Result<PullRequest> {
      auto owner_name = split_owner_name(pull.repo);
      if (!owner_name)
        return owner_name.error();
      return plan.gitea->get_pull_request(owner_name->first, owner_name->second, pull.number);
    };
    SyncReading::PullState state{pull, answer()};
    // A branch rewritten on the server (a force-push) may be merged without the task's work.
    if (state.answer && state.answer->merged && pull.pushed_commit && pull.git)
      state.base_has_pushed =
          pull.git->server_branch_contains(pull.base_branch, *pull.pushed_commit);
    reading.pulls.push_back(std::move(state));
  }

  // After the pull requests: a merged task's file is asked about only once its merge is known.
  for (std::size_t i = 0; i < plan.repos.size(); ++i) {
    std::vector<std::string> merged_files;
    for (const auto& read : reading.pulls)
      if (read.answer && read.answer->merged && read.pull.repo == plan.repos[i].name)
        merged_files.insert(merged_files.end(), read.pull.files.begin(), read.pull.files.end());
    ask_about_missing(plan.repos[i], merged_files, reading.repos[i]);
  }
  return reading;
}

PassOutcome run_sync_pass(const EngineAccess& with_engine) {
  SyncPlan plan;
  with_engine([&](Engine& engine) { plan = engine.plan_sync(); });
  SyncReading reading = read_server(plan);
  SyncApplied applied;
  with_engine([&](Engine& engine) { applied = engine.apply_sync(std::move(reading)); });
  for (const auto& release : applied.releases)
    with_engine([&](Engine& engine) { engine.release_merged_lock(release); });
  for (const auto& lost : applied.lost)
    with_engine([&](Engine& engine) { engine.take_lost_lock(lost); });
  return std::move(applied.outcome);
}

} // namespace brindle
