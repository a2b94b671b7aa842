#pragma once

#include "core/model/task.hpp"
#include "core/util/uuid.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace brindle::daemon::api {

// The answer of GET /tasks, written straight to text: the same bytes as the generic JSON writer
// gives for the list, without building a document first. The page reloads the list after every
// change, and a long list built as a document costs milliseconds per request.
std::string write_task_list(const std::vector<Task>& tasks);
// The same for the task store's own map, in its order.
std::string write_task_list(const std::unordered_map<Uuid, Task>& tasks);

// The text of the last list written, reused while the tasks stay the same: between changes the
// page asks for the same list again and again. Used from engine jobs, so one at a time.
class TaskListText {
public:
  std::shared_ptr<const std::string> of(const std::unordered_map<Uuid, Task>& tasks);

private:
  std::unordered_map<Uuid, Task> tasks_;
  std::shared_ptr<const std::string> text_;
};

} // namespace brindle::daemon::api
