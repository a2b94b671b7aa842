#pragma once

#include "daemon/api/router.hpp"

#include <string>
#include <vector>

// The task routes: the task list, starting a task, and what is done to one task's files.
namespace brindle::daemon::api {

// The JSON bodies they take.
struct NewTaskReq {
  std::string repo;
  std::string name;
  friend bool operator==(const NewTaskReq&, const NewTaskReq&) = default;
};
struct PathsReq {
  std::vector<std::string> paths;
  friend bool operator==(const PathsReq&, const PathsReq&) = default;
};
struct CheckinReq {
  std::string message;
  friend bool operator==(const CheckinReq&, const CheckinReq&) = default;
};
constexpr auto json_record(json::For<NewTaskReq>) {
  return json::record("NewTaskReq", json::required("repo", &NewTaskReq::repo),
                      json::required("name", &NewTaskReq::name));
}
constexpr auto json_record(json::For<PathsReq>) {
  return json::record("PathsReq", json::required("paths", &PathsReq::paths));
}
constexpr auto json_record(json::For<CheckinReq>) {
  return json::record("CheckinReq", json::defaulted("message", &CheckinReq::message));
}

// GET /tasks: the list as the last engine job left it, never behind a running one.
asio::awaitable<Outcome> list_tasks(Exchange& exchange, const PathMatch& match, AppState& state);
// POST /tasks {NewTaskReq}: the new task.
asio::awaitable<Outcome> start_task(Exchange& exchange, const PathMatch& match, AppState& state);
// POST /tasks/:id/checkout {PathsReq}: {"locked", "conflicts"}.
asio::awaitable<Outcome> checkout_files(Exchange& exchange, const PathMatch& match,
                                        AppState& state);
// POST /tasks/:id/checkin {CheckinReq}: {"pr_number"}.
asio::awaitable<Outcome> checkin_task(Exchange& exchange, const PathMatch& match, AppState& state);
// POST /tasks/:id/release and /tasks/:id/revert {PathsReq}: {"ok": true}.
asio::awaitable<Outcome> release_files(Exchange& exchange, const PathMatch& match, AppState& state);
// POST /tasks/{id}/restart: a merged task whose pull request lacks its last check-in goes on as a
// new task with its files and their locks; the answer is the new task.
asio::awaitable<Outcome> restart_unmerged_task(Exchange& exchange, const PathMatch& match,
                                               AppState& state);
asio::awaitable<Outcome> revert_files(Exchange& exchange, const PathMatch& match, AppState& state);

} // namespace brindle::daemon::api
