/*
 * Serves the project routes by running the engine library's blocking functions on the pool, then
 * turning each result into an answer on the coroutine. The closures capture the handles and values
 * they need rather than the application state itself.
 */
#include "daemon/api/projects.hpp"

#include "core/engine/project_registry.hpp"
#include "core/model/records_json.hpp"
#include "daemon/api/blocking_pool.hpp"
#include "daemon/api/responses.hpp"

namespace brindle::daemon::api {

// Every closure handed to a coroutine here is named first: g++ 12 destroys one that is created
// inside a co_await expression twice.

asio::awaitable<Outcome> list_available_repos(Exchange& exchange, const PathMatch&,
                                              AppState& state) {
  // The client is made here, before the closure goes to the pool, and the closure then owns it.
  auto list = [client = fresh_gitea_client(state)] {
    return brindle::list_available_repos(*client);
  };
  auto repos = *co_await run_blocking(state.blocking, std::move(list));
  co_return answer(std::move(repos), exchange.version());
}

asio::awaitable<Outcome> list_configured_repos(Exchange& exchange, const PathMatch&,
                                               AppState& state) {
  // `brindle::` is needed: the plain name would find this handler, which hides the engine's
  // function of the same name.
  auto list = [config = state.config] { return brindle::list_configured_repos(*config); };
  auto repos = *co_await run_blocking(state.blocking, std::move(list));
  auto body = [](const std::vector<RepoConfig>& configured) {
    // Starts as an array, so that no configured repositories gives [] rather than null.
    OrderedJson out = OrderedJson::array();
    for (const auto& repo : configured)
      out.push_back(configured_repo_json(repo));
    return dump_json(out);
  };
  co_return answer(std::move(repos), exchange.version(), body);
}

asio::awaitable<Outcome> add_repo(Exchange& exchange, const PathMatch&, AppState& state) {
  auto read = co_await exchange.read_input<AddRepoReq>();
  if (auto* rejection = std::get_if<Rejection>(&read))
    co_return rejection_response(*rejection, exchange.version());
  auto req = std::get<AddRepoReq>(std::move(read));
  // `req` is copied, not moved, because the answer's body below still reads its full_name after
  // the pool has finished.
  auto add = [engine = state.engine, config = state.config, req, limits = state.limits] {
    return brindle::add_repo(*engine, *config, req, [limits](const RepoConfig& repo) {
      return make_repo_entry(repo, limits);
    });
  };
  auto added = co_await run_blocking(state.blocking, std::move(add));
  auto body = [&req] { return dump_json(OrderedJson{{"full_name", req.full_name}, {"ok", true}}); };
  co_return answer(std::move(*added), exchange.version(), body);
}

} // namespace brindle::daemon::api
