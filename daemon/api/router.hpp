#pragma once

#include "core/engine/event_channel.hpp"
#include "daemon/api/exchange.hpp"
#include "daemon/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// What a route of the local API is (a method, a path pattern and the function that answers it),
// the table of them, and the pure parts of routing: which path a request names, which methods
// that path takes, and what it captured.
namespace brindle::daemon::api {

// The request asks for the event stream and has passed every check: the connection becomes a
// WebSocket carrying the events `receiver` sees from now on.
struct UpgradeToEvents {
  EventChannel::Receiver receiver;
  bool select_bearer = false;
  // How long one message may wait for the client to take it, as an HTTP answer may.
  Limits::Millis write_limit = Limits{}.answer_write;
};

// The client went away while its request waited: nothing is answered.
struct ClientGone {};

using Outcome = std::variant<Response, UpgradeToEvents, ClientGone>;

enum class Method { Get, Post };

struct Route;

struct PathMatch {
  std::string_view pattern;
  // The routes registered on that pattern (one or two).
  std::vector<const Route*> routes;
  // Captured segments in pattern order, as received (still percent-encoded).
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // The segment captured by ":name"; empty when the pattern has no such part.
  std::string_view param(std::string_view name) const;
};

// A handler reads what its route takes (path parameters first, then the query or the JSON body),
// does its work and answers. It runs after the token check.
using Handler = asio::awaitable<Outcome> (*)(Exchange& exchange, const PathMatch& match,
                                             AppState& state);

struct Route {
  Method method;
  std::string_view pattern; // "/tasks/:id/checkout"
  Handler handler;
};

// Every route, in registration order (for a path with both methods, GET first).
std::span<const Route> route_table();

// Exact, case-sensitive match of the path (no query) against the patterns; a ":name" segment
// captures exactly one non-empty segment.
std::optional<PathMatch> match_path(std::string_view path);

// The `Allow` value for a matched path: "GET,HEAD", "POST" or "GET,HEAD,POST".
std::string allow_header(const PathMatch& match);

// The route for a method name on a matched path; HEAD takes the GET route. None: not routed.
const Route* find_route(const PathMatch& match, std::string_view method);

// The path of a request target: origin-form up to "?", or the path of an absolute-form target.
std::string_view target_path(std::string_view target);
// The query of a request target (after the first "?", before any "#"), empty when none.
std::string_view target_query(std::string_view target);

} // namespace brindle::daemon::api
