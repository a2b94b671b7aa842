#pragma once

#include "core/result.hpp"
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
  friend bool operator==(const Task&, const Task&) = default;
};

// A new Active task with a random id, the slug of `name` and the branch "wip/<user>/<slug>".
Task new_task(std::string_view user, std::string_view repo, std::string_view name);
// Sets updated_at to now.
void touch_task(Task& task);
std::string slugify(std::string_view name);
// "owner/name" split at the first "/"; Config error "invalid repo '{}', expected owner/name".
Result<std::pair<std::string, std::string>> split_owner_name(std::string_view full_name);

std::string_view task_state_name(TaskState state);

} // namespace brindle
