#pragma once

#include "daemon/api/router.hpp"

// The project routes: the repositories the configuration names, those the signed-in user can
// reach on the server, and making a local working copy a project. None of them runs as an engine
// job; adding one queues only its registration.
namespace brindle::daemon::api {

// GET /repos/available: the server's repositories the user can reach.
asio::awaitable<Outcome> list_available_repos(Exchange& exchange, const PathMatch& match,
                                              AppState& state);
// GET /repos/configured: the configured repositories, in file order.
asio::awaitable<Outcome> list_configured_repos(Exchange& exchange, const PathMatch& match,
                                               AppState& state);
// POST /repos/add {AddRepoReq}: {"full_name", "ok": true}.
asio::awaitable<Outcome> add_repo(Exchange& exchange, const PathMatch& match, AppState& state);

} // namespace brindle::daemon::api
