#pragma once

// tasks.json as the generic JSON tree lays it out, as earlier builds wrote it: the task store's
// own writer must give the same bytes (its test), and is measured against building it (its bench).

#include "core/model/records_json.hpp"
#include "core/model/task_store.hpp"
#include "core/util/json.hpp"

#include <algorithm>
#include <string>

namespace brindle::test {

inline std::string task_file_tree_text(const TaskStore& store) {
  OrderedJson tasks = OrderedJson::array();
  for (const auto& [id, task] : store.tasks())
    tasks.push_back(json::encode(task));
  OrderedJson active = OrderedJson::object();
  for (const auto& [repo, id] : store.active())
    active[repo] = id.to_string();
  OrderedJson file = OrderedJson::object();
  file["tasks"] = std::move(tasks);
  file["active"] = std::move(active);
  bool merged = std::ranges::any_of(
      store.tasks(), [](const auto& entry) { return entry.second.state == TaskState::Merged; });
  if (merged || !store.pending_releases().empty())
    file["pending_releases"] = json::encode(store.pending_releases());
  OrderedJson pushed = OrderedJson::array();
  for (const auto& [id, task] : store.tasks())
    if (task.pushed_commit || task.unmerged_work)
      pushed.push_back({{"task_id", id.to_string()},
                        {"commit", task.pushed_commit ? OrderedJson(*task.pushed_commit) : nullptr},
                        {"unmerged_work", task.unmerged_work}});
  if (!pushed.empty())
    file["pushed_work"] = std::move(pushed);
  return dump_json(file, 2);
}

} // namespace brindle::test
