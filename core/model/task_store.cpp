#include "core/model/task_store.hpp"

#include "core/log.hpp"
#include "core/model/repo_path.hpp"
#include "core/platform/atomic_file.hpp"
#include "core/platform/read_file.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

namespace brindle {

namespace {

// What a check-in pushed for a task, and whether its merge left that out: beside the tasks, so
// that a task's own JSON (the API's answers) stays as it was.
struct PushedWork {
  Uuid task_id;
  std::optional<std::string> commit;
  bool unmerged_work = false;
};
constexpr auto json_record(json::For<PushedWork>) {
  return json::record("PushedWork", json::required("task_id", &PushedWork::task_id),
                      json::defaulted("commit", &PushedWork::commit),
                      json::defaulted("unmerged_work", &PushedWork::unmerged_work));
}

struct Persisted {
  std::vector<Task> tasks;
  std::unordered_map<std::string, Uuid> active; // a name given twice: the later entry wins
  std::optional<std::vector<PendingRelease>> pending_releases; // none: an older file
  std::vector<PushedWork> pushed_work;                         // none in an older file
};
constexpr auto json_record(json::For<Persisted>) {
  return json::record("Persisted", json::required("tasks", &Persisted::tasks),
                      json::required("active", &Persisted::active),
                      json::defaulted("pending_releases", &Persisted::pending_releases),
                      json::defaulted("pushed_work", &Persisted::pushed_work));
}

bool same_release(const PendingRelease& a, const PendingRelease& b) {
  return a.task_id == b.task_id && a.path == b.path;
}

} // namespace

template <class Change> Result<void> TaskStore::change_and_save(Change change) {
  // A copy of everything: a save writes all of it anyway, and putting it back whole cannot miss
  // a part of the change.
  auto tasks = tasks_;
  auto active = active_;
  auto pending = pending_releases_;
  change();
  if (auto saved = save(); !saved) {
    tasks_ = std::move(tasks);
    active_ = std::move(active);
    pending_releases_ = std::move(pending);
    return saved;
  }
  ++revision_;
  return {};
}

std::optional<Task> TaskStore::find_task(const Uuid& id) const {
  auto it = tasks_.find(id);
  if (it == tasks_.end())
    return std::nullopt;
  return it->second;
}

std::vector<Task> TaskStore::snapshot_tasks() const {
  std::vector<Task> out;
  out.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_)
    out.push_back(task);
  return out;
}

Result<void> TaskStore::put_task(Task task) {
  return change_and_save([&] {
    Uuid id = task.id;
    tasks_.insert_or_assign(id, std::move(task));
  });
}

Result<void> TaskStore::set_active_task(const std::string& repo, const Uuid& id) {
  return change_and_save([&] { active_.insert_or_assign(repo, id); });
}

Result<void> TaskStore::ensure_no_active_task(std::string_view repo) {
  std::vector<Task> selected;
  for (const auto& [id, task] : tasks_)
    if (task.repo == repo && task.state == TaskState::Active)
      selected.push_back(task);

  for (const Task& task : selected) {
    if (!task.files.empty())
      continue;
    auto deleted = change_and_save([&] {
      tasks_.erase(task.id);
      std::erase_if(active_, [&](const auto& entry) { return entry.second == task.id; });
    });
    if (!deleted)
      return deleted;
  }
  for (const Task& task : selected) {
    if (task.files.empty())
      continue;
    std::size_t n = task.files.size();
    return CoreError::config(fmt::format(
        "You already have an active task \u201c{}\u201d with {} checked-out file{}. Check it in or "
        "release those files before starting a new one.",
        task.name, n, n == 1 ? "" : "s"));
  }
  return {};
}

template <class Change> Result<bool> TaskStore::update(const Uuid& id, Change change) {
  if (!tasks_.contains(id))
    return false;
  auto saved = change_and_save([&] {
    Task& task = tasks_.at(id);
    change(task);
    touch_task(task);
  });
  if (!saved)
    return saved.error();
  return true;
}

Result<bool> TaskStore::add_task_files(const Uuid& id, const std::vector<std::string>& paths) {
  return update(id, [&](Task& task) { task.files.insert(paths.begin(), paths.end()); });
}

Result<bool> TaskStore::remove_task_files(const Uuid& id, const std::vector<std::string>& paths) {
  return update(id, [&](Task& task) {
    for (const auto& path : paths)
      task.files.erase(path);
    // A merge that left the work out keeps the task's locks; once none are left, nothing is.
    if (task.files.empty())
      task.unmerged_work = false;
  });
}

Result<bool> TaskStore::mark_task_submitted(const Uuid& id, std::uint64_t pr_number,
                                            std::optional<std::string> pushed_commit) {
  return update(id, [&](Task& task) {
    task.pr_number = pr_number;
    task.state = TaskState::Submitted;
    if (pushed_commit)
      task.pushed_commit = std::move(pushed_commit);
  });
}

Result<bool> TaskStore::mark_task_merged_without_work(const Uuid& id) {
  return update(id, [&](Task& task) {
    task.state = TaskState::Merged;
    task.unmerged_work = true;
  });
}

Result<bool> TaskStore::mark_task_merged(const Uuid& id, std::vector<PendingRelease> releases) {
  return update(id, [&](Task& task) {
    task.state = TaskState::Merged;
    for (auto& release : releases)
      pending_releases_.push_back(std::move(release));
  });
}

Result<void> TaskStore::drop_pending_releases(const std::vector<PendingRelease>& done) {
  auto is_done = [&](const PendingRelease& release) {
    return std::ranges::any_of(done, [&](const auto& d) { return same_release(d, release); });
  };
  if (std::ranges::none_of(pending_releases_, is_done))
    return {};
  return change_and_save([&] { std::erase_if(pending_releases_, is_done); });
}

std::string TaskStore::to_file_text() const {
  OrderedJson tasks = OrderedJson::array();
  for (const auto& [id, task] : tasks_)
    tasks.push_back(json::encode(task));
  OrderedJson active = OrderedJson::object();
  for (const auto& [repo, id] : active_)
    active[repo] = id.to_string();
  OrderedJson file = OrderedJson::object();
  file["tasks"] = std::move(tasks);
  file["active"] = std::move(active);
  // Written once a task has been merged, so that a file without it tells an older build's.
  bool merged = std::ranges::any_of(
      tasks_, [](const auto& entry) { return entry.second.state == TaskState::Merged; });
  if (merged || !pending_releases_.empty())
    file["pending_releases"] = json::encode(pending_releases_);
  std::vector<PushedWork> pushed;
  for (const auto& [id, task] : tasks_)
    if (task.pushed_commit || task.unmerged_work)
      pushed.push_back({id, task.pushed_commit, task.unmerged_work});
  if (!pushed.empty())
    file["pushed_work"] = json::encode(pushed);
  return dump_json(file, 2);
}

Result<void> TaskStore::save() const {
  // Owner-only, as every file of the state folder; a tasks.json the user linked elsewhere stays
  // a link.
  auto written = platform::write_file_atomically(
      path_, to_file_text(), {.secret = true, .follow_links = true, .create_parent = true});
  if (!written)
    return CoreError::io(
        fmt::format("could not save {}: {}", path_.string(), written.error().display()),
        {written.error().display()});
  return {};
}

Result<TaskStore> load_task_store(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return TaskStore(path);
    return CoreError::from_error_code(ec);
  }
  auto text = platform::read_file(path, TaskStore::max_file_bytes);
  if (!text)
    return text.error();
  return parse_task_store(path, *text);
}

Result<TaskStore> parse_task_store(std::filesystem::path path, std::string_view text) {
  TaskStore store(std::move(path));
  auto persisted = json::read<Persisted>(text);
  if (!persisted)
    return persisted.error();
  for (Task& task : persisted->tasks) {
    Uuid id = task.id;
    // A hand edit (a task copied): the later one is kept, and the one dropped is not silent.
    if (!store.tasks_.insert_or_assign(id, std::move(task)).second)
      log::warn("brindle_core::model", "task listed twice; the later one is kept",
                {log::display("task_id", id.to_string()),
                 log::text("file", sanitize_utf8(store.path_.string()))});
  }
  store.active_ = std::move(persisted->active);
  for (auto& pushed : persisted->pushed_work)
    if (auto task = store.tasks_.find(pushed.task_id); task != store.tasks_.end()) {
      task->second.pushed_commit = std::move(pushed.commit);
      task->second.unmerged_work = pushed.unmerged_work;
    }
  if (persisted->pending_releases) {
    store.pending_releases_ = std::move(*persisted->pending_releases);
    return store;
  }
  for (const auto& [id, task] : store.tasks_)
    if (task.state == TaskState::Merged)
      for (const auto& file : task.files)
        store.pending_releases_.push_back(
            {id, task.repo, normal_repo_path(file), std::nullopt, std::nullopt});
  return store;
}

} // namespace brindle
