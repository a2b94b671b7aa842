/*
 * Builds new tasks and the names derived from them. The task's name is reduced to a slug and the
 * slug goes into the branch name, so both are fixed at creation from the same text. The other
 * functions refresh the update time, split a repository name and give the JSON forms.
 */
#include "core/model/task.hpp"

#include <fmt/format.h>

namespace brindle {

Task new_task(std::string_view user, std::string_view repo, std::string_view name) {
  Task task;
  task.slug = slugify(name);
  task.branch = task_branch_name(user, task.slug);
  // One clock reading serves both fields, so a new task has equal times.
  task.created_at = task.updated_at = now_utc();
  task.id = Uuid::random_v4();
  task.name = std::string(name);
  task.repo = std::string(repo);
  return task;
}

std::string task_branch_name(std::string_view user, std::string_view slug) {
  return fmt::format("wip/{}/{}", user, slug);
}

void touch_task(Task& task) {
  task.updated_at = now_utc();
}

std::string slugify(std::string_view name) {
  std::string slug;
  bool gap = false;
  // Bytes of non-ASCII characters are never ASCII letters or digits in UTF-8, so working on bytes
  // treats each such character as a separator, as wanted.
  for (char c : name) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
    if (!lower && !upper && !digit) {
      gap = true;
      continue;
    }
    // A separator is written only once a kept character follows, so none leads or trails: " Map --
    // V2!" gives "map-v2".
    if (gap && !slug.empty())
      slug += '-';
    gap = false;
    slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return slug.empty() ? "task" : slug;
}

Result<std::pair<std::string, std::string>> split_owner_name(std::string_view full_name) {
  std::size_t slash = full_name.find('/');
  if (slash == std::string_view::npos)
    return CoreError::config(fmt::format("invalid repo '{}', expected owner/name", full_name));
  // Only the first slash splits: "a/b/c" gives "a" and "b/c", and "/x" passes with an empty owner.
  return std::pair{std::string(full_name.substr(0, slash)),
                   std::string(full_name.substr(slash + 1))};
}

std::string_view task_state_name(TaskState state) {
  return json::variant_name(state);
}

std::string serialize_task(const Task& task) {
  return json::write(task);
}

} // namespace brindle
