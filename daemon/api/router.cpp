/*
 * Holds the table of routes and decides which of them a request means. A request target is first
 * cut into path and query; match_path then compares the path with each pattern segment by segment
 * and gathers the routes of the best one. From that match, find_route picks the route for the
 * method and allow_header lists the methods the path takes. Nothing is copied out of the path:
 * captures are views, so the text given to match_path must outlive the match.
 */
#include "daemon/api/router.hpp"

#include "daemon/api/events.hpp"
#include "daemon/api/health_and_logs.hpp"
#include "daemon/api/projects.hpp"
#include "daemon/api/repositories.hpp"
#include "daemon/api/sign_in.hpp"
#include "daemon/api/tasks.hpp"

namespace brindle::daemon::api {

namespace {

// The local API, one row a route. A handler's file is named for the resource it serves.
constexpr Route routes[] = {
    {Method::Get, "/health", get_health},
    {Method::Get, "/auth/status", get_auth_status},
    {Method::Post, "/auth/start", start_sign_in},
    {Method::Post, "/auth/signout", sign_out},
    {Method::Get, "/logs", get_logs},
    {Method::Get, "/tasks", list_tasks},
    {Method::Post, "/tasks", start_task},
    {Method::Post, "/tasks/:id/checkout", checkout_files},
    {Method::Post, "/tasks/:id/checkin", checkin_task},
    {Method::Post, "/tasks/:id/release", release_files},
    {Method::Post, "/tasks/:id/revert", revert_files},
    {Method::Post, "/tasks/:id/restart", restart_unmerged_task},
    {Method::Get, "/repos/available", list_available_repos},
    {Method::Get, "/repos/configured", list_configured_repos},
    {Method::Post, "/repos/add", add_repo},
    {Method::Get, "/repos/:owner/:repo/locks", list_repo_locks},
    {Method::Get, "/repos/:owner/:repo/health", repo_health},
    {Method::Post, "/repos/:owner/:repo/reset", reset_repo},
    {Method::Get, "/repos/:owner/:repo/branches", list_repo_branches},
    {Method::Post, "/repos/:owner/:repo/branches/delete", delete_repo_branch},
    {Method::Get, "/repos/:owner/:repo/files", search_repo_files},
    {Method::Get, "/repos/:owner/:repo/tree", list_repo_tree},
    {Method::Get, "/events", open_event_stream},
};

// Splits "/a/b" into "a", "b"; "/" alone gives one empty segment, as does a trailing "/".
std::vector<std::string_view> segments(std::string_view path) {
  // An empty list means the path had no leading "/", and match_path takes it as no match. A
  // trailing "/" counts as a segment: "/tasks/" gives "tasks" and "", so it does not match
  // "/tasks".
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/')
    return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::vector<std::pair<std::string_view, std::string_view>>>
match_pattern(std::string_view pattern, const std::vector<std::string_view>& parts) {
  auto wanted = segments(pattern);
  // A capture stands for exactly one segment, so different counts can never match. Past this check
  // both lists can be indexed with the same i.
  if (wanted.size() != parts.size())
    return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!wanted[i].empty() && wanted[i].front() == ':') {
      // "/tasks//checkout" has the right number of segments but no id, and is refused here, so a
      // handler never sees an empty capture.
      if (parts[i].empty())
        return std::nullopt;
      // The name is stored without its ":", which is how PathMatch::param looks it up. The value
      // stays percent-encoded; decoding before the split would let an escaped "/" create extra
      // segments.
      params.emplace_back(wanted[i].substr(1), parts[i]);
    } else if (wanted[i] != parts[i]) {
      return std::nullopt;
    }
  }
  return params;
}

} // namespace

std::span<const Route> route_table() {
  return routes;
}

std::string_view PathMatch::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name)
      return value;
  return {};
}

std::optional<PathMatch> match_path(std::string_view path) {
  auto parts = segments(path);
  if (parts.empty())
    return std::nullopt;
  // Literal segments win over captures ("/repos/available" is not owner "available"): patterns
  // with fewer captures are tried first.
  std::optional<PathMatch> best;
  // Means something only once `best` is set; the test below looks at `best` first.
  std::size_t best_captures = 0;
  for (const auto& route : routes) {
    // Another row of the winning pattern, such as POST "/tasks" after GET "/tasks", joins the
    // match without being compared again. Its captures would be the same.
    if (best && route.pattern == best->pattern) {
      best->routes.push_back(&route);
      continue;
    }
    auto params = match_pattern(route.pattern, parts);
    if (!params)
      continue;
    // Strictly fewer, so on a tie the earlier row of the table stays.
    if (!best || params->size() < best_captures) {
      best = PathMatch{route.pattern, {&route}, std::move(*params)};
      // Read from `best`, because `params` was moved from on the line above.
      best_captures = best->params.size();
    }
  }
  return best;
}

std::string allow_header(const PathMatch& match) {
  bool get = false, post = false;
  // The conditional picks one of the two flags itself, not a copy, and the assignment sets it.
  // Using flags keeps the order of the result fixed whatever the order of the rows.
  for (const auto* route : match.routes)
    (route->method == Method::Get ? get : post) = true;
  std::string allow;
  if (get)
    allow = "GET,HEAD";
  if (post)
    allow += allow.empty() ? "POST" : ",POST";
  return allow;
}

const Route* find_route(const PathMatch& match, std::string_view method) {
  for (const auto* route : match.routes) {
    // Names are compared exactly, so "get" finds nothing. HEAD runs the GET handler in full; the
    // server then sends only the header of its answer.
    if (route->method == Method::Get && (method == "GET" || method == "HEAD"))
      return route;
    if (route->method == Method::Post && method == "POST")
      return route;
  }
  // The path exists but does not take this method, which differs from match_path finding no path
  // at all.
  return nullptr;
}

std::string_view target_path(std::string_view target) {
  // A target such as "*" has no "://" and passes through unchanged; lacking a leading "/", it then
  // matches no route.
  if (!target.empty() && target.front() != '/') {
    // absolute-form: scheme "://" authority path
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto rest = target.substr(scheme_end + 3);
      auto slash = rest.find_first_of("/?#");
      target = slash == std::string_view::npos || rest[slash] != '/' ? std::string_view("/")
                                                                     : rest.substr(slash);
    }
  }
  // Drops the query and fragment for both forms; with neither present, find_first_of gives npos
  // and the whole target stays.
  return target.substr(0, target.find_first_of("?#"));
}

std::string_view target_query(std::string_view target) {
  // Works on the whole target, absolute form included, and leaves the text undecoded:
  // "/repos/a/b/files?q=x%20y#z" gives "q=x%20y". Decoding waits until the pairs are split, so an
  // escaped "&" stays inside its value.
  auto q = target.find('?');
  if (q == std::string_view::npos)
    return {};
  auto query = target.substr(q + 1);
  return query.substr(0, query.find('#'));
}

} // namespace brindle::daemon::api
