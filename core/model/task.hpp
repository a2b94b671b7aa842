#pragma once

#include "core/result.hpp"
#include "core/util/json.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace brindle {

enum class TaskState { Active, Submitted, Merged, Abandoned };

// One unit of work in one repository: a work branch, the paths checked out (locked) for it and,
// after check-in, its pull request. Field order is the key order of both JSON forms.
struct Task {
  Uuid id;
  std::string name;
  std::string slug;
  std::string repo;
  std::string branch;
  std::optional<std::uint64_t> pr_number;
  std::set<std::string> files; // byte-wise ascending, as std::string compares
  TaskState state = TaskState::Active;
  Timestamp created_at;
  Timestamp updated_at;
  // The commit the last check-in pushed: a merge gives up the task's locks only once the base
  // branch has it. None before the first check-in, and in what older builds wrote. Kept in
  // tasks.json beside the task (TaskStore), not in the task's own JSON.
  std::optional<std::string> pushed_commit;
  // The pull request was merged without the commit the task last pushed (the task branch was
  // rewritten on the server): the task keeps its locks until the user checks the work in again
  // or releases them. Kept like pushed_commit; GET /tasks names it while it is so.
  bool unmerged_work = false;
  friend bool operator==(const Task&, const Task&) = default;
};

// A new Active task with a random id, the slug of `name` and the branch "wip/<user>/<slug>".
// Nothing checks that another task already uses that branch.
Task new_task(std::string_view user, std::string_view repo, std::string_view name);
// "wip/<user>/<slug>".
std::string task_branch_name(std::string_view user, std::string_view slug);
// Sets updated_at to now.
void touch_task(Task& task);
// ASCII letters and digits, lower-cased; each run of other characters becomes one "-" between
// kept characters; an empty result is "task".
std::string slugify(std::string_view name);
// "owner/name" split at the first "/"; Config error "invalid repo '{}', expected owner/name".
Result<std::pair<std::string, std::string>> split_owner_name(std::string_view full_name);

std::string_view task_state_name(TaskState state);

// The compact JSON of one task, as the API answers it.
std::string serialize_task(const Task& task);

// JSON forms, used through json::read / json::encode. A task may also be read in the array form
// (all ten values, pr_number possibly null).
inline auto json_variants(json::For<TaskState>) {
  return json::variants<TaskState>("TaskState", {{"Active", TaskState::Active},
                                                 {"Submitted", TaskState::Submitted},
                                                 {"Merged", TaskState::Merged},
                                                 {"Abandoned", TaskState::Abandoned}});
}
constexpr auto json_record(json::For<Task>) {
  return json::record("Task", json::required("id", &Task::id), json::required("name", &Task::name),
                      json::required("slug", &Task::slug), json::required("repo", &Task::repo),
                      json::required("branch", &Task::branch),
                      json::optional("pr_number", &Task::pr_number),
                      json::required("files", &Task::files), json::required("state", &Task::state),
                      json::required("created_at", &Task::created_at),
                      json::required("updated_at", &Task::updated_at));
}

} // namespace brindle
