#include "core/engine/sync_pass.hpp"

#include "core/engine/engine.hpp"
#include "core/limits.hpp"
#include "core/model/task.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string_view>

namespace brindle {

namespace {

// Asks the server about the paths the listing did not show, as many as a pass may: a merged
// task's files first, then the plan's watched paths in their order.
std::map<std::string, Result<std::optional<Lock>>>
ask_about_missing(const SyncPlan::Repo& repo, const std::vector<std::string>& merged_files,
                  const std::vector<Lock>& locks) {
  std::map<std::string, Result<std::optional<Lock>>> asked;
  std::set<std::string_view> listed;
  for (const auto& lock : locks)
    listed.insert(lock.path);
  auto ask = [&](const std::string& path) {
    if (asked.size() >= max_path_questions || listed.contains(path) || asked.contains(path))
      return;
    asked.emplace(path, repo.lfs->lock_of(path));
  };
  for (const auto& path : merged_files)
    ask(path);
  for (const auto& path : repo.watched)
    ask(path);
  return asked;
}

} // namespace

SyncReading read_server(const SyncPlan& plan) {
  ServerReads reads;
  return read_server(plan, reads, std::chrono::steady_clock::duration::max());
}

namespace {

// What has not answered within the limit fails this pass alone; it goes on, and its answer is
// the next pass's.
CoreError unanswered(std::string_view what, std::chrono::steady_clock::duration limit) {
  return CoreError::lfs(
      fmt::format("the server has not answered the {} within {}; the next pass takes its answer",
                  what, seconds_text(std::chrono::duration_cast<Limits::Millis>(limit))));
}

Result<PullRequest> read_pull(GiteaBackend& gitea, const SyncPlan::Pull& pull) {
  auto owner_name = split_owner_name(pull.repo);
  if (!owner_name)
    return owner_name.error();
  return gitea.get_pull_request(owner_name->first, owner_name->second, pull.number);
}

// One project's reads: its listing, then the pull requests of its tasks, so a merge is always
// read after the locks it is checked against.
struct ProjectAnswers {
  std::optional<Result<std::vector<Lock>>> locks;
  std::map<std::string, Result<std::optional<Lock>>> asked;
  std::optional<bool> repo_exists;
  std::vector<SyncReading::PullState> pulls;
  std::chrono::steady_clock::time_point asked_at{};
};

// A pull request, and for a merged one of a task that recorded its pushed commit, whether the
// server's base branch has that commit: a branch rewritten on the server (a force-push) may be
// merged without the task's work.
SyncReading::PullState read_pull_state(GiteaBackend& gitea, const SyncPlan::Pull& pull) {
  SyncReading::PullState state{pull, read_pull(gitea, pull)};
  if (state.answer && state.answer->merged && pull.pushed_commit && pull.git)
    state.base_has_pushed = pull.git->server_branch_contains(pull.base_branch, *pull.pushed_commit);
  return state;
}

} // namespace

SyncReading read_server(const SyncPlan& plan, ServerReads& reads,
                        std::chrono::steady_clock::duration limit) {
  const auto deadline = limit == std::chrono::steady_clock::duration::max()
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + limit;
  // One read per project (and one per pull request of a project the pass does not list), each
  // under the project's name: a project whose server hangs holds its own reads only.
  std::vector<ServerReads::Read> work;
  std::vector<bool> listed(plan.pulls.size(), false);
  for (const auto& repo : plan.repos) {
    std::vector<SyncPlan::Pull> pulls;
    for (std::size_t i = 0; i < plan.pulls.size(); ++i)
      if (plan.pulls[i].repo == repo.name) {
        pulls.push_back(plan.pulls[i]);
        listed[i] = true;
      }
    work.push_back({"project " + repo.name,
                    [repo, name = repo.name, lfs = repo.lfs, gitea = plan.gitea,
                     pulls = std::move(pulls)]() -> std::any {
                      ProjectAnswers answers;
                      answers.asked_at = std::chrono::steady_clock::now();
                      answers.locks = lfs->list_locks();
                      // A failed listing may mean the repository is gone from the server: its
                      // health says so then.
                      if (!*answers.locks)
                        if (auto owner_name = split_owner_name(name)) {
                          auto exists = gitea->repo_exists(owner_name->first, owner_name->second);
                          if (exists)
                            answers.repo_exists = *exists;
                        }
                      for (const auto& pull : pulls)
                        answers.pulls.push_back(read_pull_state(*gitea, pull));
                      // After the pull requests: a merged task's file is asked about only once
                      // its merge is known.
                      std::vector<std::string> merged_files;
                      for (const auto& read : answers.pulls)
                        if (read.answer && read.answer->merged)
                          merged_files.insert(merged_files.end(), read.pull.files.begin(),
                                              read.pull.files.end());
                      if (*answers.locks)
                        answers.asked = ask_about_missing(repo, merged_files, **answers.locks);
                      return answers;
                    }});
  }
  for (std::size_t i = 0; i < plan.pulls.size(); ++i)
    if (!listed[i]) {
      work.push_back({"pull " + plan.pulls[i].task_id.to_string(),
                      [pull = plan.pulls[i], gitea = plan.gitea]() -> std::any {
                        ProjectAnswers answers;
                        answers.pulls.push_back(read_pull_state(*gitea, pull));
                        return answers;
                      }});
    }
  auto answered = reads.run(std::move(work), deadline);

  // In the plan's order, as one read after the other gave them.
  std::vector<ProjectAnswers> found(answered.size());
  for (std::size_t i = 0; i < answered.size(); ++i)
    if (answered[i])
      found[i] = std::any_cast<ProjectAnswers>(std::move(*answered[i]));
  SyncReading reading;
  reading.repos.reserve(plan.repos.size());
  for (std::size_t i = 0; i < plan.repos.size(); ++i)
    reading.repos.push_back({plan.repos[i].name,
                             found[i].locks
                                 ? std::move(*found[i].locks)
                                 : Result<std::vector<Lock>>(unanswered("lock listing", limit)),
                             std::move(found[i].asked), found[i].repo_exists, found[i].asked_at});
  auto pull_state = [&](const SyncPlan::Pull& pull) -> SyncReading::PullState {
    for (auto& project : found)
      for (auto& state : project.pulls)
        if (state.pull.task_id == pull.task_id && state.pull.number == pull.number)
          return std::move(state);
    return {pull, unanswered("pull request", limit)};
  };
  reading.pulls.reserve(plan.pulls.size());
  for (const auto& pull : plan.pulls)
    reading.pulls.push_back(pull_state(pull));
  return reading;
}

PassOutcome run_sync_pass(const EngineAccess& with_engine) {
  ServerReads reads;
  return run_sync_pass(with_engine, reads, std::chrono::steady_clock::duration::max());
}

PassOutcome run_sync_pass(const EngineAccess& with_engine, ServerReads& reads,
                          std::chrono::steady_clock::duration read_limit) {
  SyncPlan plan;
  with_engine([&](Engine& engine) { plan = engine.plan_sync(); });
  SyncReading reading = read_server(plan, reads, read_limit);
  SyncApplied applied;
  with_engine([&](Engine& engine) { applied = engine.apply_sync(std::move(reading)); });
  for (const auto& release : applied.releases)
    with_engine([&](Engine& engine) { engine.release_merged_lock(release); });
  for (const auto& lost : applied.lost)
    with_engine([&](Engine& engine) { engine.take_lost_lock(lost); });
  return std::move(applied.outcome);
}

} // namespace brindle
