#pragma once

#include "core/engine/engine_worker.hpp"
#include "daemon/api/responses.hpp"
#include "daemon/api/router.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// Running an operation on the engine for a request and answering with its outcome. The engine
// does one job at a time on its own worker thread, where blocking on git, git-lfs and the server
// is fine; a request's coroutine reads its inputs first, then waits for its job without blocking
// an io thread, then answers once the job has ended.
namespace brindle::daemon::api {

// Runs fn(engine) as one job on the worker, named `what`, and resumes with its result, or with
// none when the job was skipped because `abandoned` was set before its turn.
template <class Fn, class R = std::invoke_result_t<Fn&, Engine&>>
auto engine_job(EngineWorker& worker, Fn fn, AbandonFlag abandoned, std::string what) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [&worker, abandoned, what = std::move(what)](auto handler, Fn job) {
        using Completion = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        // The queue keeps its callbacks in std::function, which needs copies: share the handler.
        auto shared = std::make_shared<std::optional<Completion>>(std::move(handler));
        auto complete = [shared, executor](std::optional<R> result) {
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            auto h = std::move(**shared);
            shared->reset();
            std::move(h)(std::move(result));
          });
        };
        worker.submit(
            std::move(job), [complete](R result) { complete(std::optional<R>(std::move(result))); },
            abandoned, [complete] { complete(std::nullopt); }, what);
      },
      asio::use_awaitable, std::move(fn));
}

// Runs fn(engine) as one engine job for this request, named by its method and path. While the
// job waits for its turn, a client that goes away takes its job out of the queue; a job that has
// started runs to its end.
template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&, Engine&>>>
run_engine_job(Exchange& exchange, AppState& state, Fn fn) {
  using namespace asio::experimental::awaitable_operators;
  auto abandoned = make_abandon_flag();
  std::string what = std::string(exchange.method()) + " " + std::string(exchange.path());
  auto raced = co_await (engine_job(*state.engine, std::move(fn), abandoned, std::move(what)) ||
                         exchange.watch_client_gone(abandoned));
  if (raced.index() != 0)
    co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Runs fn(engine), which yields a Result, as one engine job and answers with its outcome; `body`
// writes the success (answer() in responses.hpp).
template <class Fn, class Body = JsonBody>
asio::awaitable<Outcome> answer_from_engine(Exchange& exchange, AppState& state, Fn fn,
                                            Body body = {}) {
  auto result = co_await run_engine_job(exchange, state, std::move(fn));
  if (!result)
    co_return ClientGone{};
  co_return answer(std::move(*result), exchange.version(), body);
}

// The shape of the task and repository routes: the key the path names (a task's id, a
// repository's full name), already read from it; then the input `In` (Exchange::read_input);
// then op(engine, key, input), or op(engine, key) for NoInput, as one engine job; then the
// answer. An input that cannot be read is the answer instead, and nothing is queued.
template <class In, class Key, class Op, class Body = JsonBody>
asio::awaitable<Outcome> engine_route(Exchange& exchange, AppState& state, OrRejection<Key> key,
                                      Op op, Body body = {}) {
  if (auto* rejection = std::get_if<Rejection>(&key))
    co_return rejection_response(*rejection, exchange.version());
  auto input = co_await exchange.read_input<In>();
  if (auto* rejection = std::get_if<Rejection>(&input))
    co_return rejection_response(*rejection, exchange.version());
  auto job = [key = std::get<Key>(std::move(key)), input = std::get<In>(std::move(input)),
              op](Engine& engine) {
    if constexpr (std::is_same_v<In, NoInput>)
      return op(engine, key);
    else
      return op(engine, key, input);
  };
  co_return co_await answer_from_engine(exchange, state, std::move(job), body);
}

} // namespace brindle::daemon::api
