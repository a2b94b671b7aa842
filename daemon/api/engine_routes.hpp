#pragma once

#include "core/util/json.hpp"
#include "daemon/api/awaiting.hpp"
#include "daemon/api/dispatch.hpp"
#include "daemon/api/responses.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace brindle::daemon::api {

// A success value as compact JSON; Result<void> as {"ok": true}.
template <class T> Response success_json(const T& value, unsigned version) {
  return json_response(http::status::ok, json::write(value), version);
}
inline Response ok_json(unsigned version) {
  return json_response(http::status::ok, R"({"ok":true})", version);
}

// An operation's outcome as the answer: its value through `encode`, or its error.
template <class T, class Encode>
Response answer(Result<T> result, unsigned version, Encode encode) {
  if (!result)
    return error_to_response(result.error(), version);
  if constexpr (std::is_void_v<T>)
    return encode();
  else
    return encode(*result);
}

// Runs fn(engine) as one engine job for this request. While the job waits for its turn, a client
// that goes away takes its job out of the queue; a job that has started runs to its end.
template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&, Engine&>>>
run_engine_job(Exchange& exchange, AppState& state, Fn fn) {
  using namespace asio::experimental::awaitable_operators;
  auto abandoned = make_abandon_flag();
  auto raced = co_await (engine_job(*state.engine, std::move(fn), abandoned) ||
                         exchange.watch_client_gone(abandoned));
  if (raced.index() != 0)
    co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

} // namespace brindle::daemon::api
