#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The route table of the local API and the pure parts of routing: which path a request names,
// which methods that path takes, and what it captured.
namespace brindle::daemon::api {

enum class Method { Get, Post };

enum class Handler {
  Health,
  AuthStatus,
  AuthStart,
  AuthSignout,
  Logs,
  ListTasks,
  StartTask,
  CheckoutFiles,
  CheckinTask,
  ReleaseFiles,
  RevertFiles,
  ListAvailableRepos,
  ListConfiguredRepos,
  AddRepo,
  RepoLocks,
  RepoHealth,
  ResetRepo,
  RepoBranches,
  DeleteRepoBranch,
  SearchRepoFiles,
  RepoTree,
  EventStream,
};

struct Route {
  std::string_view pattern; // "/tasks/:id/checkout"
  Method method;
  Handler handler;
};

// The 22 routes, in registration order.
std::span<const Route> route_table();

struct PathMatch {
  std::string_view pattern;
  // The routes registered on that pattern (one or two).
  std::vector<const Route*> routes;
  // Captured segments in pattern order, as received (still percent-encoded).
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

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
