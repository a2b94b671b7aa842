#pragma once

#include "core/engine/task_server_view.hpp"
#include "core/model/task.hpp"
#include "core/model/task_store.hpp"
#include "core/util/uuid.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brindle::daemon::api {

// The answer of GET /tasks, written straight to text: the same bytes as the generic JSON writer
// gives for the list, without building a document first. The page reloads the list after every
// change, and a long list built as a document costs milliseconds per request.
//
// With `view`, what the poller read on the server goes along, in keys written only when they
// apply: "pr_closed": true for a submitted task whose pull request was closed without merging;
// and for an active or submitted task, once its repository has been listed, "file_locks": each
// of its files with the owner of the lock the server's listing shows on it, or null when it
// shows none. The page shows a file as locked only from these.
std::string write_task_list(const std::vector<Task>& tasks, const TaskServerView* view = nullptr);
// The same for the task store's own map, in its order.
std::string write_task_list(const std::unordered_map<Uuid, Task>& tasks,
                            const TaskServerView* view = nullptr);

// The answer of GET /tasks as the engine's last job left the tasks. The engine's worker refreshes
// it after every job (EngineWorker's publisher), writing the text anew only when the tasks have
// changed; requests read it from any thread without waiting for the engine, and send the shared
// text as it is.
class TaskListSnapshot {
public:
  // On the engine's worker, or before it exists.
  void refresh(const TaskStore& store, const TaskServerView& view = {});
  std::shared_ptr<const std::string> current() const;

private:
  std::optional<std::uint64_t> revision_; // of the store the text was written from
  std::uint64_t view_revision_ = 0;       // of the server view it was written with
  // A lock, not std::atomic<std::shared_ptr>: g++ 12's load of that lets go of its inner lock
  // with relaxed ordering, so its read of the pointer is not ordered before the next store's
  // write of it (ThreadSanitizer reports the race). Held only to copy or swap the pointer.
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>("[]");
};

} // namespace brindle::daemon::api
