/*
 * Turns one parsed request into an outcome: a response, an upgrade to the event stream, or nothing
 * because the client left. handle_request settles preflight, path, token and method, then passes
 * the matched route to run_route, whose switch picks the operation. Path parameters, query and
 * body are decoded before work is queued, so bad input is answered without costing an engine turn.
 * Work then goes either to the engine's worker as a job or to the blocking pool, and an encoder
 * chosen per route writes the success value. Cross-origin headers are added on the way out in
 * handle_request.
 */
#include "daemon/api/dispatch.hpp"

#include "core/auth/oauth_token_source.hpp"
#include "core/gitea/gitea_client.hpp"
#include "core/model/records_json.hpp"
#include "core/model/task.hpp"
#include "daemon/api/engine_routes.hpp"
#include "daemon/api/handlers.hpp"
#include "daemon/api/router.hpp"
#include "daemon/api/task_list_json.hpp"
#include "daemon/api/token_check.hpp"

namespace brindle::daemon::api {

namespace {

// The rejection keeps its status as a plain number, hence the cast; its text becomes the whole
// body.
Response refused(const Rejection& rejection, unsigned version) {
  return plain_text(static_cast<http::status>(rejection.status), rejection.text, version);
}

// A body that cannot be read and one that does not decode as T both come back as a Rejection in
// the same variant, so callers test once for either failure.
template <class T> asio::awaitable<Decoded<T>> json_body(Exchange& exchange) {
  auto body = co_await exchange.read_json_body();
  if (auto* rejection = std::get_if<Rejection>(&body))
    co_return *rejection;
  co_return decode_json_body<T>(std::get<std::string>(body));
}

// Runs an engine operation and answers with its outcome; `encode` turns a success value into
// the answer.
template <class Fn, class Encode>
asio::awaitable<Outcome> engine_answer(Exchange& exchange, AppState& state, Fn fn, Encode encode) {
  auto result = co_await run_engine_job(exchange, state, std::move(fn));
  // An empty result means the client left before the job's outcome was available. An operation
  // that failed is not empty: its error sits inside the Result and is answered below.
  if (!result)
    co_return ClientGone{};
  co_return answer(std::move(*result), exchange.version(), encode);
}

// The task routes: `:id`, then the body `Body`, then the operation.
template <class Body, class Call, class Encode>
asio::awaitable<Outcome> task_route(Exchange& exchange, AppState& state, const PathMatch& match,
                                    Call call, Encode encode) {
  auto v = exchange.version();
  // Parameters are taken by position, and at() throws if the route's pattern has none. The id is
  // decoded ahead of the body, so a malformed id is refused without reading the body.
  auto id = decode_id_param(match.params.at(0).second);
  if (auto* rejection = std::get_if<Rejection>(&id))
    co_return refused(*rejection, v);
  auto body = co_await json_body<Body>(exchange);
  if (auto* rejection = std::get_if<Rejection>(&body))
    co_return refused(*rejection, v);
  // The job runs on the worker's thread, so it owns its id and body instead of referring to this
  // coroutine's locals.
  auto job = [id = std::get<Uuid>(id), body = std::move(std::get<Body>(body)),
              call](Engine& engine) { return call(engine, id, body); };
  co_return co_await engine_answer(exchange, state, std::move(job), encode);
}

// `:owner` and `:repo` joined into the repository's full name.
Decoded<std::string> full_name_param(const PathMatch& match) {
  // Position 0 is the owner and position 1 the repository, so a repository route's pattern must
  // name them in that order. If both are bad, the owner's rejection is the one reported.
  auto owner = decode_text_param("owner", match.params.at(0).second);
  if (auto* rejection = std::get_if<Rejection>(&owner))
    return *rejection;
  auto repo = decode_text_param("repo", match.params.at(1).second);
  if (auto* rejection = std::get_if<Rejection>(&repo))
    return *rejection;
  return repo_full_name(std::get<std::string>(owner), std::get<std::string>(repo));
}

// The client and its token source are built anew on every call, while the HTTP client and token
// store behind them are the ones shared through the state.
std::shared_ptr<GiteaClient> fresh_gitea_client(const AppState& state) {
  auto tokens = std::make_shared<OAuthTokenSource>(state.oauth_settings, state.http_client,
                                                   state.token_store);
  return new_gitea_client(state.oauth_settings.base_url, std::move(tokens), state.http_client);
}

// The repository routes: `:owner` and `:repo`, then the query or body, then the operation.
asio::awaitable<Outcome> repo_route(Handler handler, const PathMatch& match, Exchange& exchange,
                                    AppState& state) {
  const auto v = exchange.version();
  // Takes no argument because answer() calls the encoder without one for Result<void>; it
  // therefore fits just the operations that yield no value, while as_json fits those that do.
  auto ok = [v] { return ok_json(v); };
  auto as_json = [v](const auto& value) { return success_json(value, v); };
  auto name = full_name_param(match);
  if (auto* rejection = std::get_if<Rejection>(&name))
    co_return refused(*rejection, v);
  // Moves the string out of the variant, so `name` must not be read after this. Each job below
  // captures its own copy of `full`.
  auto full = std::get<std::string>(std::move(name));

  switch (handler) {
  case Handler::RepoLocks: {
    auto job = [full](Engine& e) { return e.list_repo_locks(full); };
    co_return co_await engine_answer(exchange, state, std::move(job), as_json);
  }
  case Handler::RepoHealth: {
    auto job = [full](Engine& e) { return e.repo_health(full); };
    co_return co_await engine_answer(exchange, state, std::move(job), as_json);
  }
  case Handler::ResetRepo: {
    auto job = [full](Engine& e) { return e.reset_repo(full); };
    co_return co_await engine_answer(exchange, state, std::move(job), ok);
  }
  case Handler::RepoBranches: {
    auto job = [full](Engine& e) { return e.list_repo_branches(full); };
    co_return co_await engine_answer(exchange, state, std::move(job), as_json);
  }
  // The branch is named in the JSON body, not in the path, so this is the one repository route
  // that awaits a body before queueing its job.
  case Handler::DeleteRepoBranch: {
    auto body = co_await json_body<BranchReq>(exchange);
    if (auto* rejection = std::get_if<Rejection>(&body))
      co_return refused(*rejection, v);
    auto job = [full, branch = std::get<BranchReq>(body).name](Engine& e) {
      return e.delete_repo_branch(full, branch);
    };
    co_return co_await engine_answer(exchange, state, std::move(job), ok);
  }
  case Handler::SearchRepoFiles: {
    auto query = decode_query<FilesQuery>(exchange.query());
    if (auto* rejection = std::get_if<Rejection>(&query))
      co_return refused(*rejection, v);
    auto job = [full, q = std::get<FilesQuery>(query)](Engine& e) {
      return e.search_repo_files(full, q.q, q.limit);
    };
    co_return co_await engine_answer(exchange, state, std::move(job), as_json);
  }
  // Stands for RepoTree, the one handler run_route forwards here that has no case above. Another
  // handler added to that forwarding list needs its own case, or it would be answered with a tree
  // listing.
  default: {
    auto query = decode_query<TreeQuery>(exchange.query());
    if (auto* rejection = std::get_if<Rejection>(&query))
      co_return refused(*rejection, v);
    auto job = [full, dir = std::get<TreeQuery>(query).dir](Engine& e) {
      return e.list_repo_tree(full, dir);
    };
    co_return co_await engine_answer(exchange, state, std::move(job), as_json);
  }
  }
}

// Every closure handed to a coroutine below is named first: g++ 12 destroys a closure (or any
// aggregate) that is created inside a co_await expression twice.
asio::awaitable<Outcome> run_route(const Route& route, const PathMatch& match, Exchange& exchange,
                                   AppState& state) {
  const auto v = exchange.version();
  auto ok = [v] { return ok_json(v); };
  auto as_json = [v](const auto& value) { return success_json(value, v); };

  switch (route.handler) {
  case Handler::Health:
    co_return get_health(state, v);
  case Handler::AuthStatus:
    co_return co_await get_auth_status(state, v);
  case Handler::AuthStart:
    co_return co_await start_sign_in(exchange, state);
  case Handler::AuthSignout:
    co_return co_await sign_out(state, v);
  case Handler::Logs:
    co_return co_await get_logs(state, v);

  case Handler::ListTasks:
    // The list as the last engine job left it, never behind a running one.
    co_return json_response(http::status::ok, state.task_list->current(), v);
  // There is no task id in the path yet, so this route reads its body directly instead of going
  // through task_route.
  case Handler::StartTask: {
    auto body = co_await json_body<NewTaskReq>(exchange);
    if (auto* rejection = std::get_if<Rejection>(&body))
      co_return refused(*rejection, v);
    auto job = [req = std::get<NewTaskReq>(body)](Engine& engine) {
      return engine.start_task(req.repo, req.name);
    };
    co_return co_await engine_answer(exchange, state, std::move(job), as_json);
  }
  case Handler::CheckoutFiles: {
    // Captures nothing: task_route supplies the id and decoded body when the job runs. The three
    // path-list routes share this shape and differ in the operation and the encoder.
    auto call = [](Engine& e, const Uuid& id, const PathsReq& req) {
      return e.checkout_files(id, req.paths);
    };
    co_return co_await task_route<PathsReq>(exchange, state, match, call, as_json);
  }
  case Handler::CheckinTask: {
    auto call = [](Engine& e, const Uuid& id, const CheckinReq& req) {
      return e.checkin_task(id, req.message);
    };
    // Wraps the bare number in an object, so a result of 42 is sent as pr_number with the value
    // 42.
    auto encode = [v](std::uint64_t number) {
      return json_response(http::status::ok, dump_json(OrderedJson{{"pr_number", number}}), v);
    };
    co_return co_await task_route<CheckinReq>(exchange, state, match, call, encode);
  }
  case Handler::ReleaseFiles: {
    auto call = [](Engine& e, const Uuid& id, const PathsReq& req) {
      return e.release_files(id, req.paths);
    };
    co_return co_await task_route<PathsReq>(exchange, state, match, call, ok);
  }
  case Handler::RevertFiles: {
    auto call = [](Engine& e, const Uuid& id, const PathsReq& req) {
      return e.revert_files(id, req.paths);
    };
    co_return co_await task_route<PathsReq>(exchange, state, match, call, ok);
  }

  case Handler::ListAvailableRepos: {
    // The closure holds the client by shared pointer, which keeps it alive while the call runs on
    // a pool thread.
    auto list = [client = fresh_gitea_client(state)] { return list_available_repos(*client); };
    // run_blocking fills its optional from the call's return value, so it can be dereferenced
    // unchecked, unlike an engine job's result. Nothing watches the client here: the call runs to
    // its end even if the client leaves.
    auto repos = *co_await run_blocking(state.blocking, std::move(list));
    co_return answer(std::move(repos), v, as_json);
  }
  case Handler::ListConfiguredRepos: {
    auto list = [config = state.config] { return list_configured_repos(*config); };
    auto repos = *co_await run_blocking(state.blocking, std::move(list));
    co_return answer(std::move(repos), v, [v](const std::vector<RepoConfig>& configured) {
      // Started explicitly as an array so that having no configured repositories is answered with
      // an empty list.
      OrderedJson out = OrderedJson::array();
      for (const auto& repo : configured)
        out.push_back(configured_repo_json(repo));
      return json_response(http::status::ok, dump_json(out), v);
    });
  }
  case Handler::AddRepo: {
    auto body = co_await json_body<AddRepoReq>(exchange);
    if (auto* rejection = std::get_if<Rejection>(&body))
      co_return refused(*rejection, v);
    // A reference into `body`, which stays in the coroutine's frame across the wait below. The
    // fields are copied rather than moved out because the answer uses full_name again.
    auto& req = std::get<AddRepoReq>(body);
    // Two types share this name: the qualified one is what add_repo takes, the unqualified one is
    // the decoded JSON body.
    brindle::AddRepoReq request;
    request.full_name = req.full_name;
    request.path = req.path;
    request.base_branch = req.base_branch;
    // Runs on the blocking pool and hands add_repo the engine's worker itself, not the Engine that
    // a job receives. The stall limit is copied into the callback that builds the repository's
    // entry.
    auto add = [engine = state.engine, config = state.config, request = std::move(request),
                stall = state.limits.child_stall] {
      return add_repo(*engine, *config, request,
                      [stall](const RepoConfig& repo) { return make_repo_entry(repo, stall); });
    };
    auto added = *co_await run_blocking(state.blocking, std::move(add));
    // Capturing by reference is fine here, as answer() calls the encoder before it returns.
    co_return answer(std::move(added), v, [&] {
      return json_response(http::status::ok,
                           dump_json(OrderedJson{{"full_name", req.full_name}, {"ok", true}}), v);
    });
  }

  case Handler::RepoLocks:
  case Handler::RepoHealth:
  case Handler::ResetRepo:
  case Handler::RepoBranches:
  case Handler::DeleteRepoBranch:
  case Handler::SearchRepoFiles:
  case Handler::RepoTree:
    co_return co_await repo_route(route.handler, match, exchange, state);

  case Handler::EventStream: {
    // A failed handshake is refused as an ordinary HTTP answer, before any subscription is made.
    if (auto rejection = check_websocket_handshake(exchange.head()))
      co_return refused(*rejection, v);
    // Subscribed before the answer goes out, so an event sent meanwhile is not missed.
    co_return UpgradeToEvents{state.event_tx->subscribe(), offers_bearer(exchange.head())};
  }
  }
  // Each case above returns, so this is reached just for a handler value that has no case.
  co_return empty_response(http::status::not_found, v);
}

} // namespace

asio::awaitable<Outcome> handle_request(Exchange& exchange, AppState& state) {
  const auto v = exchange.version();
  auto match = match_path(exchange.path());
  // Answered ahead of the token check because browsers send a preflight without credentials. An
  // unknown path passes an empty method list here instead of taking the not-found branch below.
  if (exchange.method() == "OPTIONS")
    co_return preflight_response(match ? allow_header(*match) : std::string(), v);

  // Refusals need the cross-origin headers as much as successes do: without them a browser hides
  // the status from the calling page.
  auto decorated = [](Response response) {
    add_cors_headers(response);
    return Outcome(std::move(response));
  };
  if (!match)
    co_return decorated(empty_response(http::status::not_found, v));
  if (!token_accepted(exchange.path(), exchange.head(), state.api_token))
    co_return decorated(token_rejected(v));
  // The path is known by now, so a null route means that it does not take this method. The answer
  // is then 405 with the methods it does take, where an unknown path gets 404.
  const Route* route = find_route(*match, exchange.method());
  if (route == nullptr) {
    auto response = empty_response(http::status::method_not_allowed, v);
    response.set(http::field::allow, allow_header(*match));
    co_return decorated(std::move(response));
  }
  auto outcome = co_await run_route(*route, *match, exchange, state);
  // The other two outcomes have no response to decorate: the upgrade's headers are set when the
  // WebSocket is accepted, and a client that has gone is sent nothing.
  if (auto* response = std::get_if<Response>(&outcome))
    add_cors_headers(*response);
  co_return outcome;
}

} // namespace brindle::daemon::api
