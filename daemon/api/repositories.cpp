#include "daemon/api/repositories.hpp"

#include "core/model/records_json.hpp"
#include "daemon/api/blocking_pool.hpp"
#include "daemon/api/engine_call.hpp"

#include <functional>

namespace brindle::daemon::api {

// Every closure and value handed to a coroutine here is named first: g++ 12 destroys one that is
// created inside a co_await expression twice.

namespace {

// `:owner` and `:repo` joined into the repository's full name.
OrRejection<std::string> full_name(const PathMatch& match) {
  auto owner = decode_text_param("owner", match.param("owner"));
  if (auto* rejection = std::get_if<Rejection>(&owner))
    return *rejection;
  auto repo = decode_text_param("repo", match.param("repo"));
  if (auto* rejection = std::get_if<Rejection>(&repo))
    return *rejection;
  return repo_full_name(std::get<std::string>(owner), std::get<std::string>(repo));
}

// A route on one repository: op(engine, full name), or op(engine, full name, input), as one
// engine job.
template <class In = NoInput, class Op>
asio::awaitable<Outcome> on_repo(Exchange& exchange, const PathMatch& match, AppState& state,
                                 Op op) {
  auto repo = full_name(match);
  co_return co_await engine_route<In>(exchange, state, std::move(repo), op);
}

} // namespace

asio::awaitable<Outcome> list_repo_locks(Exchange& exchange, const PathMatch& match,
                                         AppState& state) {
  return on_repo(exchange, match, state, std::mem_fn(&Engine::list_repo_locks));
}

asio::awaitable<Outcome> repo_health(Exchange& exchange, const PathMatch& match, AppState& state) {
  // Beside the engine's queue: health is asked after every click, and the job ahead of it may be
  // waiting on a server that does not answer.
  auto repo = full_name(match);
  if (auto* rejection = std::get_if<Rejection>(&repo))
    co_return rejection_response(*rejection, exchange.version());
  auto source = state.health_sources->find(std::get<std::string>(repo));
  if (!source)
    co_return answer(Result<RepoHealth>(source.error()), exchange.version(), JsonBody{});
  auto read = [source = std::move(*source)] { return read_repo_health(source); };
  auto health = *co_await run_blocking(state.blocking, std::move(read));
  co_return answer(std::move(health), exchange.version(), JsonBody{});
}

asio::awaitable<Outcome> reset_repo(Exchange& exchange, const PathMatch& match, AppState& state) {
  return on_repo(exchange, match, state, std::mem_fn(&Engine::reset_repo));
}

asio::awaitable<Outcome> list_repo_branches(Exchange& exchange, const PathMatch& match,
                                            AppState& state) {
  return on_repo(exchange, match, state, std::mem_fn(&Engine::list_repo_branches));
}

asio::awaitable<Outcome> delete_repo_branch(Exchange& exchange, const PathMatch& match,
                                            AppState& state) {
  auto op = [](Engine& e, const std::string& full, const BranchReq& req) {
    return e.delete_repo_branch(full, req.name);
  };
  return on_repo<BranchReq>(exchange, match, state, op);
}

asio::awaitable<Outcome> search_repo_files(Exchange& exchange, const PathMatch& match,
                                           AppState& state) {
  auto op = [](Engine& e, const std::string& full, const FilesQuery& query) {
    return e.search_repo_files(full, query.q, query.limit);
  };
  return on_repo<FilesQuery>(exchange, match, state, op);
}

asio::awaitable<Outcome> list_repo_tree(Exchange& exchange, const PathMatch& match,
                                        AppState& state) {
  auto op = [](Engine& e, const std::string& full, const TreeQuery& query) {
    return e.list_repo_tree(full, query.dir);
  };
  return on_repo<TreeQuery>(exchange, match, state, op);
}

} // namespace brindle::daemon::api
