/*
 * Turns the task routes' requests into engine jobs and the jobs' results into responses. The
 * routes that act on a list of paths share `on_task_paths`, which differs only in the engine
 * method it is given; check-in and restart call `engine_route` with closures of their own.
 * `start_task` has no id in its path, so it reads its body itself and uses `answer_from_engine`.
 * `list_tasks` queues no job and answers from the snapshot.
 */
#include "daemon/api/tasks.hpp"

#include "core/model/records_json.hpp"
#include "daemon/api/engine_call.hpp"

#include <cstdint>

namespace brindle::daemon::api {

// Every closure and value handed to a coroutine here is named first: g++ 12 destroys one that is
// created inside a co_await expression twice.

namespace {

// The result may be a rejection instead of an id; the handlers pass it on to `engine_route`
// unopened.
OrRejection<Uuid> task_id(const PathMatch& match) {
  return decode_id_param(match.param("id"));
}

// The routes that do one thing to some of a task's files: `:id`, then {PathsReq}, then
// op(id, paths) as one engine job.
template <class R>
asio::awaitable<Outcome> on_task_paths(Exchange& exchange, const PathMatch& match, AppState& state,
                                       R (Engine::*op)(const Uuid&,
                                                       const std::vector<std::string>&)) {
  auto id = task_id(match);
  // Returns whatever `op` returns, so methods with different result types fit the same template.
  auto call = [op](Engine& e, const Uuid& task, const PathsReq& req) {
    return (e.*op)(task, req.paths);
  };
  co_return co_await engine_route<PathsReq>(exchange, state, std::move(id), call);
}

} // namespace

asio::awaitable<Outcome> list_tasks(Exchange& exchange, const PathMatch&, AppState& state) {
  co_return json_response(http::status::ok, state.task_list->current(), exchange.version());
}

asio::awaitable<Outcome> start_task(Exchange& exchange, const PathMatch&, AppState& state) {
  auto body = co_await exchange.read_input<NewTaskReq>();
  // This must return before the std::get below, which throws when the variant holds a rejection.
  if (auto* rejection = std::get_if<Rejection>(&body))
    co_return rejection_response(*rejection, exchange.version());
  // The job owns the request's strings, so it does not refer to this coroutine's locals.
  auto job = [req = std::get<NewTaskReq>(std::move(body))](Engine& engine) {
    return engine.start_task(req.repo, req.name);
  };
  co_return co_await answer_from_engine(exchange, state, std::move(job));
}

asio::awaitable<Outcome> checkout_files(Exchange& exchange, const PathMatch& match,
                                        AppState& state) {
  // Not a coroutine itself: it returns the awaitable of `on_task_paths`, which keeps references to
  // all three arguments, so they must outlive it.
  return on_task_paths(exchange, match, state, &Engine::checkout_files);
}

asio::awaitable<Outcome> checkin_task(Exchange& exchange, const PathMatch& match, AppState& state) {
  auto id = task_id(match);
  auto op = [](Engine& e, const Uuid& task, const CheckinReq& req) {
    return e.checkin_task(task, req.message);
  };
  // Replaces the bare number with an object: 42 is answered as pr_number 42.
  auto body = [](std::uint64_t number) { return dump_json(OrderedJson{{"pr_number", number}}); };
  co_return co_await engine_route<CheckinReq>(exchange, state, std::move(id), op, body);
}

asio::awaitable<Outcome> release_files(Exchange& exchange, const PathMatch& match,
                                       AppState& state) {
  return on_task_paths(exchange, match, state, &Engine::release_files);
}

asio::awaitable<Outcome> restart_unmerged_task(Exchange& exchange, const PathMatch& match,
                                               AppState& state) {
  auto id = task_id(match);
  // With `NoInput` the closure takes just the engine and the id, no request.
  auto op = [](Engine& e, const Uuid& task) { return e.restart_unmerged_task(task); };
  co_return co_await engine_route<NoInput>(exchange, state, std::move(id), op);
}

asio::awaitable<Outcome> revert_files(Exchange& exchange, const PathMatch& match, AppState& state) {
  return on_task_paths(exchange, match, state, &Engine::revert_files);
}

} // namespace brindle::daemon::api
