#pragma once

#include "core/model/pending_release.hpp"
#include "core/model/task.hpp"
#include "core/result.hpp"
#include "core/util/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindle {

// Every task of the service, mirrored in tasks.json and written back whole after every change.
// It has no lock of its own: the engine calls it from its one worker only.
class TaskStore {
public:
  // The most tasks.json may hold: room for many thousand tasks with long lists of files.
  static constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

  // An empty store on `path`; nothing is written until the first change.
  explicit TaskStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  const std::unordered_map<Uuid, Task>& tasks() const { return tasks_; }
  // Goes up with every change of the tasks, saved or not, so a reader that keeps something made
  // from them can tell whether it is still current.
  std::uint64_t revision() const { return revision_; }
  // Repository full name -> the task last started there (it may no longer exist).
  const std::unordered_map<std::string, Uuid>& active() const { return active_; }
  // The locks merged tasks have still to give up.
  const std::vector<PendingRelease>& pending_releases() const { return pending_releases_; }

  std::optional<Task> find_task(const Uuid& id) const;
  // Copies of all tasks, in no particular order.
  std::vector<Task> snapshot_tasks() const;

  // Each change below is saved at once, and is all or nothing: when the save fails, the store in
  // memory stays as it was, as the file does, and the save's error is returned. So what the
  // service shows is always what a restart would find.
  Result<void> put_task(Task task);
  Result<void> set_active_task(const std::string& repo, const Uuid& id);
  // Deletes the repository's Active tasks that hold no files (saving after each), then refuses
  // with a Config error while an Active task of the repository still holds files.
  Result<void> ensure_no_active_task(std::string_view repo);
  // The update operations yield whether the task was found; a task not found changes nothing and
  // saves nothing. A found task is touched (updated_at = now) even when nothing else changed.
  Result<bool> add_task_files(const Uuid& id, const std::vector<std::string>& paths);
  Result<bool> remove_task_files(const Uuid& id, const std::vector<std::string>& paths);
  Result<bool> mark_task_submitted(const Uuid& id, std::uint64_t pr_number,
                                   std::optional<std::string> pushed_commit = std::nullopt);
  // The task merged without its last pushed commit: Merged, flagged, its locks kept (no release).
  Result<bool> mark_task_merged_without_work(const Uuid& id);
  // Marks the task Merged and records the locks it has still to give up, in one save.
  Result<bool> mark_task_merged(const Uuid& id, std::vector<PendingRelease> releases = {});
  // Forgets these pending releases (matched by task and path); when none of them is held, nothing
  // is saved.
  Result<void> drop_pending_releases(const std::vector<PendingRelease>& done);

  // Writes tasks.json atomically (mode 0600; through a symbolic link to the file it names),
  // creating its folder when missing. Io "could not save {path}: {the system's cause}".
  Result<void> save() const;
  // The content tasks.json gets: indented by two spaces, no line break after the final "}".
  std::string to_file_text() const;

private:
  friend Result<TaskStore> parse_task_store(std::filesystem::path path, std::string_view text);
  // Runs `change` on the store, then saves; when the save fails, `undo` puts back what `change`
  // changed. `touched`: the task the change may alter, add or remove, if any.
  template <class Change, class Undo>
  Result<void> change_and_save(std::optional<Uuid> touched, Change change, Undo undo);
  template <class Change> Result<bool> update(const Uuid& id, Change change);

  // The file's text into `out` (emptied first).
  void write_file_text(std::string& out) const;

  std::filesystem::path path_;
  mutable std::string file_text_; // kept between saves for its room
  // Each task's part of the file's text, as the last save wrote it, until the task changes: a
  // change touches one task, and writing every task's text anew for each made most of the cost
  // of a save once there are thousands.
  mutable std::unordered_map<Uuid, std::string> task_texts_;
  std::unordered_map<Uuid, Task> tasks_;
  std::unordered_map<std::string, Uuid> active_;
  std::vector<PendingRelease> pending_releases_;
  std::uint64_t revision_ = 0;
};

// Loads tasks.json. Only a file that does not exist gives an empty store; any other failure to
// reach it is an Io error, so a store is never started empty over the user's real tasks. A file
// that is not a valid store is a Json error naming the fault with its line and column.
//
// The file holds "pending_releases" once any task has been merged. A file with merged tasks but
// without the key was written by an older build, which kept no record of the unlocks that failed
// at a merge: each file of each merged task is then taken as pending, without a lock id (see
// PendingRelease).
Result<TaskStore> load_task_store(const std::filesystem::path& path);
// The store that the tasks.json text `text` holds, kept on `path`.
Result<TaskStore> parse_task_store(std::filesystem::path path, std::string_view text);

} // namespace brindle
