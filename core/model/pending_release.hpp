#pragma once

#include "core/util/json.hpp"
#include "core/util/uuid.hpp"

#include <optional>
#include <string>

namespace brindle {

// A lock that a merged task still has to give up on the server. Recorded in tasks.json together
// with the task's merge, and dropped once a lock listing shows that lock gone, so an unlock that
// failed (or a restart before it ran) leaves nothing behind; and only this lock is ever given up
// for the task, never one the user took after the merge.
struct PendingRelease {
  Uuid task_id;
  std::string repo;
  std::string path; // as the server names it
  // The lock the task held when its merge was seen. None for what an older tasks.json left: then
  // the user's lock on the path counts only when it is older than the task's merge.
  std::optional<std::string> lock_id;
  // When the server merged the pull request, by the server's clock (as Gitea wrote it): the time a
  // lock's own server time is compared with. None for what an older tasks.json left: the pull
  // request is read again for it, never the PC's clock.
  std::optional<std::string> merged_at;
  friend bool operator==(const PendingRelease&, const PendingRelease&) = default;
};

constexpr auto json_record(json::For<PendingRelease>) {
  return json::record("PendingRelease", json::required("task_id", &PendingRelease::task_id),
                      json::required("repo", &PendingRelease::repo),
                      json::required("path", &PendingRelease::path),
                      json::optional("lock_id", &PendingRelease::lock_id),
                      json::optional("merged_at", &PendingRelease::merged_at));
}

} // namespace brindle
