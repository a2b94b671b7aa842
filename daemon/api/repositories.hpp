#pragma once

#include "daemon/api/router.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

// The routes on one registered repository, /repos/:owner/:repo/...: its locks, the state of its
// working copy, its branches and its files.
namespace brindle::daemon::api {

// The inputs they take besides the repository: a JSON body and two queries.
struct BranchReq {
  std::string name;
  friend bool operator==(const BranchReq&, const BranchReq&) = default;
};
constexpr auto json_record(json::For<BranchReq>) {
  return json::record("BranchReq", json::required("name", &BranchReq::name));
}
struct FilesQuery {
  std::string q;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const FilesQuery&, const FilesQuery&) = default;
};
constexpr auto query_fields(std::type_identity<FilesQuery>) {
  return std::array{query_field("q", &FilesQuery::q), query_field("limit", &FilesQuery::limit)};
}
struct TreeQuery {
  std::string dir;
  friend bool operator==(const TreeQuery&, const TreeQuery&) = default;
};
constexpr auto query_fields(std::type_identity<TreeQuery>) {
  return std::array{query_field("dir", &TreeQuery::dir)};
}

// GET locks: the repository's LFS locks.
asio::awaitable<Outcome> list_repo_locks(Exchange& exchange, const PathMatch& match,
                                         AppState& state);
// GET health: the working copy's branch, changes and distance from the base branch.
asio::awaitable<Outcome> repo_health(Exchange& exchange, const PathMatch& match, AppState& state);
// POST reset: the working copy back to the remote base branch; {"ok": true}.
asio::awaitable<Outcome> reset_repo(Exchange& exchange, const PathMatch& match, AppState& state);
// GET branches: the local branches.
asio::awaitable<Outcome> list_repo_branches(Exchange& exchange, const PathMatch& match,
                                            AppState& state);
// POST branches/delete {BranchReq}: {"ok": true}.
asio::awaitable<Outcome> delete_repo_branch(Exchange& exchange, const PathMatch& match,
                                            AppState& state);
// GET files?q=&limit=: the paths that match the search.
asio::awaitable<Outcome> search_repo_files(Exchange& exchange, const PathMatch& match,
                                           AppState& state);
// GET tree?dir=: one folder's entries.
asio::awaitable<Outcome> list_repo_tree(Exchange& exchange, const PathMatch& match,
                                        AppState& state);

} // namespace brindle::daemon::api
