#pragma once

#include "daemon/api/router.hpp"

// The sign-in routes: the browser sign-in, whether tokens are stored and whose they are, and
// forgetting them. None of them is engine work.
namespace brindle::daemon::api {

// POST /auth/start: runs a browser sign-in to its end, stopping an earlier one first;
// {"ok": true, "user": login or null}, or the flow's failure as an Auth error.
asio::awaitable<Outcome> start_sign_in(Exchange& exchange, const PathMatch& match, AppState& state);
// GET /auth/status: {"signed_in", "user": login or null}, and "session_ended": true when the
// user is signed out because the server refused the session.
asio::awaitable<Outcome> get_auth_status(Exchange& exchange, const PathMatch& match,
                                         AppState& state);
// POST /auth/signout: deletes the stored tokens; {"ok": true}.
asio::awaitable<Outcome> sign_out(Exchange& exchange, const PathMatch& match, AppState& state);

} // namespace brindle::daemon::api
