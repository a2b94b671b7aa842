#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindle::daemon::api {

// Runs a blocking call that is not engine work (a token refresh, a server lookup, a file read) on
// `pool` and resumes with its result on the caller's executor: the io threads never block.
template <class Fn, class R = std::invoke_result_t<Fn&>>
auto run_blocking(boost::asio::any_io_executor pool, Fn fn) {
  namespace asio = boost::asio;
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
