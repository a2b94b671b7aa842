#include "daemon/api/sign_in.hpp"

#include "core/util/json.hpp"
#include "daemon/api/blocking_pool.hpp"
#include "daemon/api/responses.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace brindle::daemon::api {

namespace {

OrderedJson login_json(const std::optional<std::string>& login) {
  return login ? OrderedJson(*login) : OrderedJson(nullptr);
}

// The login of the account the stored tokens belong to; none on any failure.
asio::awaitable<std::optional<std::string>> current_user_login(AppState& state) {
  auto lookup = [client = fresh_gitea_client(state)]() -> std::optional<std::string> {
    auto user = client->current_user();
    if (!user)
      return std::nullopt;
    return user->login;
  };
  co_return *co_await run_blocking(state.blocking, std::move(lookup));
}

} // namespace

asio::awaitable<Outcome> start_sign_in(Exchange& exchange, const PathMatch&, AppState& state) {
  using namespace asio::experimental::awaitable_operators;
  const auto v = exchange.version();

  std::shared_ptr<SignInTask> previous;
  {
    std::lock_guard lock(state.sign_in_mutex);
    previous = std::move(state.sign_in_task);
  }
  if (previous) {
    previous->abort();
    previous.reset();
    // Give the aborted flow time to let go of the callback port. A client that leaves meanwhile
    // starts nothing.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    auto gone = make_abandon_flag();
    auto raced =
        co_await (pause.async_wait(asio::use_awaitable) || exchange.watch_client_gone(gone));
    if (raced.index() != 0)
      co_return ClientGone{};
  }

  SignInOptions options;
  options.callback_read = state.limits.callback_read;
  auto task = SignInTask::start(state.io, state.oauth_settings, state.http_client,
                                state.token_store, state.blocking, options);
  std::shared_ptr<SignInTask> displaced;
  {
    std::lock_guard lock(state.sign_in_mutex);
    displaced = std::exchange(state.sign_in_task, task);
  }
  // Another start stored its flow while this one waited. Left running, that flow would hold the
  // callback port until its own time limit and make every later sign-in fail: stop it.
  if (displaced)
    displaced->abort();

  auto outcome = co_await task->wait();
  switch (outcome.kind) {
  case SignInOutcome::Kind::Succeeded: {
    auto login = co_await current_user_login(state);
    co_return json_response(http::status::ok,
                            dump_json(OrderedJson{{"ok", true}, {"user", login_json(login)}}), v);
  }
  case SignInOutcome::Kind::Failed:
    co_return error_to_response(CoreError::auth(outcome.message), v);
  case SignInOutcome::Kind::Aborted:
    co_return error_to_response(CoreError::auth("sign-in was restarted"), v);
  case SignInOutcome::Kind::Crashed:
    co_return error_to_response(CoreError::auth("sign-in task failed: " + outcome.message), v);
  }
  co_return error_to_response(CoreError::auth("sign-in task failed"), v);
}

asio::awaitable<Outcome> get_auth_status(Exchange& exchange, const PathMatch&, AppState& state) {
  struct Stored {
    bool signed_in;
    bool session_ended;
  };
  auto look = [store = state.token_store] {
    return Stored{store->load_tokens().has_value(), store->session_ended()};
  };
  auto stored = *co_await run_blocking(state.blocking, look);
  std::optional<std::string> login;
  if (stored.signed_in) {
    login = co_await current_user_login(state);
    // The lookup's refresh may have found the session ended on the server, which forgets the
    // tokens: the answer must not say signed in after that.
    if (!login)
      stored = *co_await run_blocking(state.blocking, look);
  }
  std::optional<std::string> waiting;
  {
    std::lock_guard lock(state.sign_in_mutex);
    if (state.sign_in_task)
      waiting = state.sign_in_task->waiting_url();
  }
  // Keys in sorted order; "session_ended" only when the server ended the last sign-in, so the
  // page can say why the user has to sign in again; "sign_in_url" while a sign-in waits for the
  // browser, so the page can offer the address when no browser opened.
  OrderedJson body = OrderedJson::object();
  if (!stored.signed_in && stored.session_ended)
    body["session_ended"] = true;
  if (waiting)
    body["sign_in_url"] = *waiting;
  body["signed_in"] = stored.signed_in;
  body["user"] = login_json(login);
  co_return json_response(http::status::ok, dump_json(body), exchange.version());
}

asio::awaitable<Outcome> sign_out(Exchange& exchange, const PathMatch&, AppState& state) {
  // A token file that could not be deleted leaves the user signed in: say so rather than "ok".
  auto clear = [store = state.token_store] { return store->clear_tokens(); };
  auto cleared = *co_await run_blocking(state.blocking, std::move(clear));
  co_return answer(std::move(cleared), exchange.version());
}

} // namespace brindle::daemon::api
