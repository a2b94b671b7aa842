/*
 * Answers two routes with small JSON objects, one straight from the application state and the
 * other from a log file read through the blocking pool, so that disk reads do not hold up the
 * coroutine.
 */
#include "daemon/api/health_and_logs.hpp"

#include "core/platform/state_dir.hpp"
#include "core/util/json.hpp"
#include "daemon/api/blocking_pool.hpp"
#include "daemon/api/log_tail.hpp"
#include "daemon/api/responses.hpp"

namespace brindle::daemon::api {

asio::awaitable<Outcome> get_health(Exchange& exchange, const PathMatch&, AppState& state) {
  OrderedJson body = {{"user", state.user}, {"version", state.version}};
  co_return json_response(http::status::ok, dump_json(body), exchange.version());
}

asio::awaitable<Outcome> get_logs(Exchange& exchange, const PathMatch&, AppState& state) {
  // Worked out anew on every call, as the desktop and the start-up do.
  auto file = platform::state_dir() / "brindled.log";
  // The closure holds its own copy of the path. An unreadable log reads as "", so the answer is
  // then still 200, with an empty "log".
  auto read = [file] { return read_log_tail(file, log_tail_lines); };
  auto log = *co_await run_blocking(state.blocking, std::move(read));
  co_return json_response(http::status::ok, dump_json(OrderedJson{{"log", log}}),
                          exchange.version());
}

} // namespace brindle::daemon::api
