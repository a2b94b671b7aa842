// An open task's locks as the server shows them: the task list's view of each file's holder, a
// lock an active task lost taken again for it, and one somebody else took reported once.

#include "core/engine/engine.hpp"

#include "core/engine/locks.hpp"
#include "core/log.hpp"
#include "core/model/repo_path.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

} // namespace

void Engine::apply_lock_view(const std::string& repo, const std::vector<Lock>& locks,
                             const std::set<std::string>& free, std::vector<LostLock>& lost) {
  std::unordered_map<std::string, std::string> owners;
  for (const auto& lock : locks)
    owners.insert_or_assign(lock.path, lock.owner);
  // A lock the listing missed and the server did not confirm gone stays as the list showed it.
  if (auto before = server_view_.locks.find(repo); before != server_view_.locks.end())
    for (const auto& [path, owner] : before->second)
      if (!free.contains(path))
        owners.emplace(path, owner);

  for (const auto& [id, task] : store_.tasks()) {
    if (task.repo != repo || task.state != TaskState::Active)
      continue;
    for (const auto& file : task.files) {
      auto path = normal_repo_path(file);
      if (auto owner = owners.find(path); owner != owners.end()) {
        if (!same_user(owner->second, user_))
          report_held_elsewhere(task, path, owner->second);
        else
          reported_holders_.erase(fmt::format("{}\n{}", task.id.to_string(), path));
      } else if (free.contains(path)) {
        lost.push_back({task.id, repo, path});
      }
    }
  }
  auto& view = server_view_.locks[repo];
  if (view != owners) {
    view = std::move(owners);
    ++server_view_.revision;
  }
}

void Engine::note_locks_taken(const std::string& repo, const std::vector<std::string>& paths) {
  auto view = server_view_.locks.find(repo);
  if (view == server_view_.locks.end() || paths.empty())
    return;
  for (const auto& path : paths)
    view->second.insert_or_assign(normal_repo_path(path), user_);
  ++server_view_.revision;
}

void Engine::report_held_elsewhere(const Task& task, const std::string& path,
                                   const std::string& owner) {
  auto& reported = reported_holders_[fmt::format("{}\n{}", task.id.to_string(), path)];
  if (reported == owner)
    return;
  reported = owner;
  log::warn(log_target, "a file of an active task is locked by somebody else",
            {log::text("repo", task.repo), log::display("task_id", task.id.to_string()),
             log::text("task", task.name), log::text("path", path), log::text("holder", owner)});
}

void Engine::take_lost_lock(const LostLock& lost) {
  // Checked again with the engine held: since the apply the user may have released the file,
  // checked the task in, or checked the file out again.
  auto task = store_.find_task(lost.task_id);
  if (!task || task->state != TaskState::Active ||
      std::ranges::none_of(task->files,
                           [&](const auto& f) { return normal_repo_path(f) == lost.path; }))
    return;
  auto entry = find_repo(lost.repo);
  if (!entry || !check_origin(*entry))
    return;
  auto taken = entry->lfs->lock(lost.path);
  if (taken) {
    log::info(log_target, "the lock of an active task's file was lost: taken again for the task",
              {log::text("repo", lost.repo), log::display("task_id", lost.task_id.to_string()),
               log::text("task", task->name), log::text("path", lost.path)});
    note_locks_taken(lost.repo, {lost.path});
    return;
  }
  // Somebody came first, or the user's own check-out did: the server says which.
  auto holder = entry->lfs->lock_of(lost.path);
  if (holder && *holder && same_user((*holder)->owner, user_))
    return note_locks_taken(lost.repo, {lost.path});
  if (holder && *holder) {
    server_view_.locks[lost.repo].insert_or_assign(lost.path, (*holder)->owner);
    ++server_view_.revision;
    return report_held_elsewhere(*task, lost.path, (*holder)->owner);
  }
  log::warn(log_target, "the lock of an active task's file was lost and could not be taken again",
            {log::text("repo", lost.repo), log::display("task_id", lost.task_id.to_string()),
             log::text("task", task->name), log::text("path", lost.path),
             log::display("error", holder ? taken.error().display() : holder.error().display())});
}

} // namespace brindle
