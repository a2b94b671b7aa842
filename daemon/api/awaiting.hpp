#pragma once

#include "core/engine/engine_worker.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Waiting, from a request's coroutine, for work that blocks: engine jobs on the engine's worker
// and other blocking calls on the blocking pool. The io threads never block.
namespace brindle::daemon::api {

namespace asio = boost::asio;

// Runs fn(engine) as one engine job and resumes with its result, or with none when the job was
// skipped because `abandoned` was set before its turn.
template <class Fn, class R = std::invoke_result_t<Fn&, Engine&>>
auto engine_job(EngineWorker& worker, Fn fn, AbandonFlag abandoned) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [&worker, abandoned](auto handler, Fn job) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        // The queue keeps its callbacks in std::function, which needs copies: share the handler.
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto complete = [shared, executor](std::optional<R> result) {
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            auto h = std::move(**shared);
            shared->reset();
            std::move(h)(std::move(result));
          });
        };
        worker.submit(
            std::move(job), [complete](R result) { complete(std::optional<R>(std::move(result))); },
            abandoned, [complete] { complete(std::nullopt); });
      },
      asio::use_awaitable, std::move(fn));
}

// Runs a blocking call on `pool` and resumes with its result on the caller's executor.
template <class Fn, class R = std::invoke_result_t<Fn&>>
auto run_blocking(asio::any_io_executor pool, Fn fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [pool](auto handler, Fn job) {
        asio::post(pool, [handler = std::move(handler), job = std::move(job)]() mutable {
          std::optional<R> result(job());
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        });
      },
      asio::use_awaitable, std::move(fn));
}

} // namespace brindle::daemon::api
