#include "core/platform/state_dir.hpp"
#include "core/util/json.hpp"
#include "daemon/api/awaiting.hpp"
#include "daemon/api/handlers.hpp"
#include "daemon/api/log_tail.hpp"
#include "daemon/api/responses.hpp"

namespace brindle::daemon::api {

Response get_health(const AppState& state, unsigned version) {
  OrderedJson body = {{"user", state.user}, {"version", state.version}};
  return json_response(http::status::ok, dump_json(body), version);
}

asio::awaitable<Response> get_logs(AppState& state, unsigned version) {
  // Worked out anew on every call, as the desktop and the start-up do.
  auto file = platform::state_dir() / "brindled.log";
  auto read = [file] { return read_log_tail(file, kLogTailLines); };
  auto log = *co_await run_blocking(state.blocking, std::move(read));
  co_return json_response(http::status::ok, dump_json(OrderedJson{{"log", log}}), version);
}

} // namespace brindle::daemon::api
