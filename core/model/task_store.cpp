#include "core/model/task_store.hpp"

#include "core/log.hpp"
#include "core/model/repo_path.hpp"
#include "core/platform/atomic_file.hpp"
#include "core/platform/read_file.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <utility>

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

template <class Change, class Undo>
Result<void> TaskStore::change_and_save(std::optional<Uuid> touched, Change change, Undo undo) {
  // Each change keeps only what it touches to put back: copying every task for every change
  // would cost more than the save itself once there are thousands.
  change();
  if (touched)
    task_texts_.erase(*touched);
  if (auto saved = save(); !saved) {
    undo();
    if (touched)
      task_texts_.erase(*touched);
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
  const Uuid id = task.id;
  auto it = tasks_.find(id);
  std::optional<Task> before;
  if (it != tasks_.end())
    before = it->second;
  return change_and_save(
      id, [&] { tasks_.insert_or_assign(id, std::move(task)); },
      [&] {
        if (before)
          tasks_.insert_or_assign(id, std::move(*before));
        else
          tasks_.erase(id);
      });
}

Result<void> TaskStore::set_active_task(const std::string& repo, const Uuid& id) {
  auto it = active_.find(repo);
  std::optional<Uuid> before;
  if (it != active_.end())
    before = it->second;
  return change_and_save(
      std::nullopt, [&] { active_.insert_or_assign(repo, id); },
      [&] {
        if (before)
          active_.insert_or_assign(repo, *before);
        else
          active_.erase(repo);
      });
}

Result<void> TaskStore::ensure_no_active_task(std::string_view repo) {
  std::vector<Task> selected;
  for (const auto& [id, task] : tasks_)
    if (task.repo == repo && task.state == TaskState::Active)
      selected.push_back(task);

  for (const Task& task : selected) {
    if (!task.files.empty())
      continue;
    std::vector<std::pair<std::string, Uuid>> was_active;
    for (const auto& entry : active_)
      if (entry.second == task.id)
        was_active.push_back(entry);
    auto deleted = change_and_save(
        task.id,
        [&] {
          tasks_.erase(task.id);
          for (const auto& entry : was_active)
            active_.erase(entry.first);
        },
        [&] {
          tasks_.insert_or_assign(task.id, task);
          for (const auto& entry : was_active)
            active_.insert_or_assign(entry.first, entry.second);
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
  auto it = tasks_.find(id);
  if (it == tasks_.end())
    return false;
  Task& task = it->second;
  Task before = task;
  const std::size_t pending_before = pending_releases_.size();
  // Changes add pending releases, never take any away.
  auto saved = change_and_save(
      id,
      [&] {
        change(task);
        touch_task(task);
      },
      [&] {
        task = std::move(before);
        pending_releases_.resize(pending_before);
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
  auto before = pending_releases_;
  return change_and_save(
      std::nullopt, [&] { std::erase_if(pending_releases_, is_done); },
      [&] { pending_releases_ = std::move(before); });
}

namespace {

// The text of tasks.json, written straight out as dump_json(…, 2) lays out the same records (the
// file a user or an older build reads stays byte for byte what it was), without a tree of every
// task in between.
class FileWriter {
public:
  // `depth`: how deep in brackets the text it writes stands in the whole text.
  explicit FileWriter(std::string& out, int depth = 0) : out_(out), depth_(depth) {}

  // "{" or "[", each member on a line of its own; an empty one stays "{}" or "[]".
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_)
      newline();
    out_ += bracket;
    first_ = false;
  }
  void key(std::string_view name) {
    next();
    string(name);
    out_ += ": ";
  }
  void element() { next(); }
  // A value a writer at this depth wrote before.
  void written(std::string_view value) { out_ += value; }

  void string(std::string_view text) {
    // Printable ASCII without quote or backslash is written as it is; anything else (escapes,
    // non-ASCII, invalid UTF-8 as U+FFFD) as the JSON writer escapes it.
    bool plain = std::ranges::all_of(
        text, [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    if (!plain) {
      out_ += dump_json(OrderedJson(std::string(text)));
      return;
    }
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  // A task id: always 36 plain characters.
  void uuid(const Uuid& id) {
    char text[Uuid::text_size + 2];
    text[0] = '"';
    id.write_text(text + 1);
    text[Uuid::text_size + 1] = '"';
    out_.append(text, sizeof text);
  }
  // A time as format_rfc3339 writes it, without a text of its own in between.
  void time(Timestamp t) {
    char text[rfc3339_max_size + 2];
    text[0] = '"';
    std::size_t n = 1 + write_rfc3339(t, text + 1);
    text[n++] = '"';
    out_.append(text, n);
  }
  void number(std::uint64_t n) {
    fmt::format_int text(n);
    out_.append(text.data(), text.size());
  }
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }

private:
  void next() {
    if (!first_)
      out_ += ',';
    first_ = false;
    newline();
  }
  void newline() {
    out_ += '\n';
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

// A task's place in the file: in the file's object, in its "tasks" list.
constexpr int task_depth = 2;

void write_task(FileWriter& w, const Task& task) {
  w.open('{');
  w.key("id");
  w.uuid(task.id);
  w.key("name");
  w.string(task.name);
  w.key("slug");
  w.string(task.slug);
  w.key("repo");
  w.string(task.repo);
  w.key("branch");
  w.string(task.branch);
  w.key("pr_number");
  if (task.pr_number)
    w.number(*task.pr_number);
  else
    w.null();
  w.key("files");
  w.open('[');
  for (const auto& file : task.files) {
    w.element();
    w.string(file);
  }
  w.close(']');
  w.key("state");
  w.string(task_state_name(task.state));
  w.key("created_at");
  w.time(task.created_at);
  w.key("updated_at");
  w.time(task.updated_at);
  w.close('}');
}

void write_release(FileWriter& w, const PendingRelease& release) {
  w.open('{');
  w.key("task_id");
  w.uuid(release.task_id);
  w.key("repo");
  w.string(release.repo);
  w.key("path");
  w.string(release.path);
  w.key("lock_id");
  if (release.lock_id)
    w.string(*release.lock_id);
  else
    w.null();
  w.key("merged_at");
  if (release.merged_at)
    w.string(*release.merged_at);
  else
    w.null();
  w.close('}');
}

void write_pushed_work(FileWriter& w, const Task& task) {
  w.open('{');
  w.key("task_id");
  w.uuid(task.id);
  w.key("commit");
  if (task.pushed_commit)
    w.string(*task.pushed_commit);
  else
    w.null();
  w.key("unmerged_work");
  w.boolean(task.unmerged_work);
  w.close('}');
}

} // namespace

std::string TaskStore::to_file_text() const {
  std::string out;
  write_file_text(out);
  return out;
}

void TaskStore::write_file_text(std::string& out) const {
  out.clear();
  FileWriter w(out);
  w.open('{');
  w.key("tasks");
  w.open('[');
  for (const auto& [id, task] : tasks_) {
    w.element();
    auto text = task_texts_.find(id);
    if (text == task_texts_.end()) {
      std::string fresh;
      FileWriter task_writer(fresh, task_depth);
      write_task(task_writer, task);
      text = task_texts_.emplace(id, std::move(fresh)).first;
    }
    w.written(text->second);
  }
  w.close(']');
  w.key("active");
  w.open('{');
  for (const auto& [repo, id] : active_) {
    w.key(repo);
    w.uuid(id);
  }
  w.close('}');
  // Written once a task has been merged, so that a file without it tells an older build's.
  bool merged = std::ranges::any_of(
      tasks_, [](const auto& entry) { return entry.second.state == TaskState::Merged; });
  if (merged || !pending_releases_.empty()) {
    w.key("pending_releases");
    w.open('[');
    for (const auto& release : pending_releases_) {
      w.element();
      write_release(w, release);
    }
    w.close(']');
  }
  bool pushed = std::ranges::any_of(tasks_, [](const auto& entry) {
    return entry.second.pushed_commit || entry.second.unmerged_work;
  });
  if (pushed) {
    w.key("pushed_work");
    w.open('[');
    for (const auto& [id, task] : tasks_)
      if (task.pushed_commit || task.unmerged_work) {
        w.element();
        write_pushed_work(w, task);
      }
    w.close(']');
  }
  w.close('}');
}

Result<void> TaskStore::save() const {
  // Owner-only, as every file of the state folder; a tasks.json the user linked elsewhere stays
  // a link.
  // The text is made in the room the last save left: a fresh block of megabytes for every save
  // costs the allocator more than writing the text.
  write_file_text(file_text_);
  auto written = platform::write_file_atomically(
      path_, file_text_, {.secret = true, .follow_links = true, .create_parent = true});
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
