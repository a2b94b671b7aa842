#include "core/engine/sync_pass.hpp"

#include "core/engine/engine.hpp"
#include "core/model/task.hpp"

namespace brindle {

SyncReading read_server(const SyncPlan& plan) {
  SyncReading reading;
  reading.repos.reserve(plan.repos.size());
  for (const auto& repo : plan.repos)
    reading.repos.push_back({repo.name, repo.lfs->list_locks()});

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
  return std::move(applied.outcome);
}

} // namespace brindle
