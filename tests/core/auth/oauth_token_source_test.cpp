/*
 * Checks how the token source hands out the saved access token, when it trades the refresh token
 * for a new set, and what each answer of the server does to the saved one. Most tests use a
 * fixture that joins a local server with canned answers, a store in memory and a clock that stands
 * still, so expiry times can be compared exactly. The redirect test runs against two Gitea stubs
 * and the real clock instead. Requests are counted at the server throughout, since a refresh too
 * many can go unnoticed in the returned token.
 */
#include "core/auth/oauth_token_source.hpp"

#include "tests/support/canned_http_server.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/log_capture.hpp"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <thread>

using namespace brindle;
using namespace std::chrono_literals;
using brindle::test::CannedHttpServer;
using brindle::test::CannedRequest;
using brindle::test::CannedResponse;
using brindle::test::LogCapture;

namespace {

// Runs while the program's statics are initialised, before a test can start a thread that reads
// the environment. With a proxy set there, requests meant for the local servers could go to the
// proxy instead.
const bool no_proxies = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  return true;
}();

// Keeps the set in memory and records what was done to it. All access through the interface is
// locked, because one test calls the source from several threads; the tests read the fields
// directly once the calls are over. Unlike a real session mark, `ended` is not reset by a save or
// a clear, so it tells whether the session was ended at any time in the test.
struct MemoryStore : TokenStore {
  explicit MemoryStore(std::optional<StoredTokens> initial) : tokens(std::move(initial)) {}
  std::optional<StoredTokens> load_tokens() override {
    std::lock_guard lock(mutex);
    return tokens;
  }
  Result<void> save_tokens(const StoredTokens& t) override {
    std::lock_guard lock(mutex);
    tokens = t;
    ++saves;
    return {};
  }
  Result<void> clear_tokens() override {
    std::lock_guard lock(mutex);
    tokens.reset();
    return {};
  }
  Result<void> end_session(const StoredTokens& refused) override {
    std::lock_guard lock(mutex);
    // The whole set is compared, not just the refresh token, so a set saved in the meantime stays.
    if (tokens == refused) {
      tokens.reset();
      ended = true;
    }
    return {};
  }
  bool session_ended() override {
    std::lock_guard lock(mutex);
    return ended;
  }
  std::mutex mutex;
  std::optional<StoredTokens> tokens;
  int saves = 0;
  bool ended = false;
};

// The time every fixture's source sees. Its quarter second must survive in computed expiry times,
// which are compared with this value plus whole seconds.
const Timestamp now = *parse_rfc3339("2026-01-05T14:03:07.250Z");

// A set whose expiry is relative to the fixed clock: saved(60s) has a minute left, saved(-1s)
// expired a second ago.
StoredTokens saved(std::chrono::nanoseconds valid_for, std::string refresh = "r1") {
  return {"old", std::move(refresh), now + valid_for};
}

struct Fixture {
  explicit Fixture(CannedHttpServer::Handler handler, std::optional<StoredTokens> initial)
      : server(std::move(handler)), store(std::make_shared<MemoryStore>(std::move(initial))),
        source(new_oauth_settings(server.base_url() + "/"), std::make_shared<HttpClient>(), store,
               [] { return now; }) {}
  // The order of these members matters: the source is built from the server's address and the
  // store, so both must come first. Destruction runs the other way, and the source is gone before
  // its server.
  CannedHttpServer server;
  std::shared_ptr<MemoryStore> store;
  OAuthTokenSource source;
};

CannedHttpServer::Handler replying(int status, std::string body, std::string content_type = {}) {
  // Captured by value, because the handler is called long after the arguments of this function are
  // gone.
  return [=](const CannedRequest&) {
    if (content_type.empty())
      return CannedResponse(status, body);
    return CannedResponse(status, body, {{"Content-Type", content_type}});
  };
}

const std::string fresh_pair =
    R"({"access_token":"new","token_type":"bearer","expires_in":3600,"refresh_token":"r2"})";

} // namespace

TEST(OAuthTokenSource, RefreshesOnlyWithSixtySecondsOrLessLeft) {
  // With 61 seconds left the saved token is handed out and the server hears nothing; with 60,
  // below, it is already due. The limit itself belongs to the refresh.
  Fixture valid(replying(200, fresh_pair), saved(61s));
  EXPECT_EQ(*valid.source.access_token(), "old");
  EXPECT_TRUE(valid.server.requests().empty());

  Fixture due(replying(200, fresh_pair), saved(60s));
  EXPECT_EQ(*due.source.access_token(), "new");
  auto requests = due.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/login/oauth/access_token");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&client_id=" BRINDLE_OAUTH_CLIENT_ID "&refresh_token=r1");
  // The answer's expires_in counts from the source's clock, and the new refresh token replaces r1.
  EXPECT_EQ(due.store->tokens, (StoredTokens{"new", "r2", now + 3600s}));
}

TEST(OAuthTokenSource, ReplyFieldsThatAreMissingFallBack) {
  struct Case {
    std::string reply;
    std::string saved_refresh;
    StoredTokens expected;
  };
  // A refresh token that is missing or empty in the answer keeps the saved one. A lifetime that is
  // missing, zero or negative makes the set expire now: -5 does not give a time in the past. Such
  // a token is still returned once, and the next call finds it due.
  const Case cases[] = {
      {R"({"access_token":"new","expires_in":10})", "r1", {"new", "r1", now + 10s}},
      {R"({"access_token":"new","refresh_token":"","expires_in":0})", "r1", {"new", "r1", now}},
      {R"({"access_token":"new","expires_in":-5,"scope":"x"})", "r1", {"new", "r1", now}},
      {R"({"access_token":"new","refresh_token":"r9"})", "", {"new", "r9", now}},
      // An empty saved refresh token is still sent; the answer decides.
      {R"({"access_token":"new"})", "", {"new", "", now}},
  };
  for (const auto& c : cases) {
    Fixture f(replying(200, c.reply), saved(-1s, c.saved_refresh));
    EXPECT_EQ(*f.source.access_token(), "new") << c.reply;
    EXPECT_EQ(f.store->tokens, c.expected) << c.reply;
    EXPECT_TRUE(f.server.requests().at(0).body.ends_with("&refresh_token=" + c.saved_refresh));
  }
}

// Only a refusal of the grant itself signs the user out: a server that is down, answers a page
// of its proxy or garbles its answer leaves the set for the next try.
TEST(OAuthTokenSource, FailedRefreshLeavesTheSavedSetAlone) {
  struct Case {
    int status;
    std::string body;
    CoreError::Kind kind;
    std::string display; // empty: only the kind is checked; {url}: the token endpoint
    std::string content_type = {};
  };
  // The error codes that end a session do not do so under status 503 or 429, nor does the bare
  // words' presence in an HTML page. A long body is cut in the message: of 10000 bytes 4096 are
  // shown and 5904 counted. In the 200 answers a refresh token may be missing but not null, and
  // expires_in must be a whole number; 9223372036854775808 is one more than a signed 64-bit
  // integer holds.
  const Case cases[] = {
      {400, R"({"error":"invalid_request"})", CoreError::Kind::Auth,
       R"(authentication failed: token endpoint 400 Bad Request: {"error":"invalid_request"})"},
      {503, R"({"error":"invalid_grant"})", CoreError::Kind::Auth, ""},
      {401, "<html>invalid_grant</html>", CoreError::Kind::Auth, "", "text/html"},
      {429, R"({"error":"unauthorized_client"})", CoreError::Kind::Auth, ""},
      {599, "", CoreError::Kind::Auth,
       "authentication failed: token endpoint 599 <unknown status code>: "},
      {400, std::string(10'000, 'e'), CoreError::Kind::Auth,
       "authentication failed: token endpoint 400 Bad Request: " + std::string(4096, 'e') +
           "\u2026 (5904 bytes left out)"},
      {200, std::string(100'000, ' '), CoreError::Kind::Http, ""}, // beyond any token set
      {200, R"({"token_type":"bearer"})", CoreError::Kind::Json, ""},
      {200, "", CoreError::Kind::Json,
       "the server did not answer with JSON: {url} answered 200 OK with an empty body"},
      {200, "<!doctype html><title>Sign in</title>", CoreError::Kind::Json,
       "the server did not answer with JSON: {url} answered 200 OK with text/html; charset=utf-8",
       "text/html; charset=utf-8"},
      {200, R"({"access_token":"x","expires_in":1.5})", CoreError::Kind::Json, ""},
      {200, R"({"access_token":"x","expires_in":9223372036854775808})", CoreError::Kind::Json, ""},
      {200, R"({"access_token":"x","refresh_token":null})", CoreError::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    // Expiring exactly now, the set is due, so the call has to go to the server.
    Fixture f(replying(c.status, c.body, c.content_type), saved(0s));
    auto token = f.source.access_token();
    ASSERT_FALSE(token) << c.body;
    EXPECT_EQ(token.error().kind(), c.kind) << c.body;
    if (!c.display.empty()) {
      auto expected = c.display;
      // The server's port is known only once it runs, so the address is put into the expected text
      // here.
      if (auto at = expected.find("{url}"); at != std::string::npos)
        expected.replace(at, 5, f.server.base_url() + "/login/oauth/access_token");
      EXPECT_EQ(token.error().display(), expected);
    }
    EXPECT_EQ(f.store->tokens, saved(0s));
    // The comparison above could not tell an untouched set from one saved again with the same
    // values; the count can.
    EXPECT_EQ(f.store->saves, 0);
    EXPECT_FALSE(f.store->ended);
  }

  // Nothing is expected to listen on port 1, so the connection itself fails. That counts as an
  // Http error, whereas a refusing status above gives Auth.
  OAuthTokenSource unreachable(new_oauth_settings("http://127.0.0.1:1"),
                               std::make_shared<HttpClient>(),
                               std::make_shared<MemoryStore>(saved(0s)), [] { return now; });
  EXPECT_EQ(unreachable.access_token().error().kind(), CoreError::Kind::Http);
}

// A refresh token the server has revoked, let expire or seen used is refused for good: the set
// is forgotten and the call says so in plain words; what the server said goes to the log only.
TEST(OAuthTokenSource, ARefusedGrantEndsTheSession) {
  struct Case {
    int status;
    std::string body;
  };
  // What ends a session is the status together with the "error" member of the JSON: 400 or 401
  // with one of these codes. Where the member stands and what the description says make no
  // difference.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"grant does not exist"})"},
      {400, R"({"error_description":"token was already used","error":"unauthorized_client"})"},
      {401, R"({"error":"invalid_client"})"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Fixture f(replying(c.status, c.body, "application/json"), saved(0s));
    auto token = f.source.access_token();
    ASSERT_FALSE(token) << c.body;
    EXPECT_EQ(token.error(), CoreError::auth(std::string(session_ended_message)));
    EXPECT_EQ(token.error().display(),
              "authentication failed: the session has ended on the server; sign in again");
    EXPECT_EQ(f.store->tokens, std::nullopt);
    EXPECT_TRUE(f.store->ended);

    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "brindled::auth");
    ASSERT_EQ(events[0].fields.size(), 1u);
    // The server's own words reach the log in full, although the caller's message leaves them out.
    EXPECT_NE(events[0].fields[0].second.find(c.body), std::string::npos);
    EXPECT_EQ(events[0].fields[0].second.find("r1"), std::string::npos); // the refresh token

    // Every later call knows it is signed out, without asking the server again.
    EXPECT_EQ(f.source.access_token().error(), CoreError::auth("not signed in"));
    EXPECT_EQ(f.server.requests().size(), 1u);
  }
}

// Without a saved set there is no refresh token to offer, so the error comes before any request,
// even though this server would have granted one.
TEST(OAuthTokenSource, NotSignedInSendsNothing) {
  Fixture f(replying(200, fresh_pair), std::nullopt);
  EXPECT_EQ(f.source.access_token().error(), CoreError::auth("not signed in"));
  EXPECT_TRUE(f.server.requests().empty());
}

// Callers that need a new token at the same moment, because it is due here or because the server
// refused it before its time, share one refresh: each refresh token works once, as on servers
// that rotate them. A refusal of a token that was replaced meanwhile needs no refresh at all.
TEST(OAuthTokenSource, CallersThatNeedANewTokenTogetherShareOneRefresh) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds valid_for;
    std::function<Result<std::string>(OAuthTokenSource&)> ask;
  };
  // In the first case 30 seconds are left, so the source finds the token due by itself. In the
  // second an hour is left, and only the report that the server refused "old" can lead to a
  // refresh.
  const Case cases[] = {
      {"due here", 30s, [](OAuthTokenSource& s) { return s.access_token(); }},
      {"refused by the server", 1h,
       [](OAuthTokenSource& s) { return s.token_after_rejection("old"); }},
  };
  for (const auto& c : cases) {
    Fixture f(
        [](const CannedRequest& r) {
          // A second refresh made with r2 would be refused here. One that sent r1 again would
          // pass, which is why the requests are counted below as well.
          if (!r.body.ends_with("refresh_token=r1"))
            return CannedResponse(400, R"({"error":"unauthorized_client"})");
          // The answer takes 300 ms, so the other callers arrive while the first refresh is still
          // under way.
          return CannedResponse(200, fresh_pair, {}, 300ms);
        },
        saved(c.valid_for));
    std::vector<std::thread> callers;
    // Filled with an error, so a slot that no thread wrote fails the check. Each thread writes to
    // its own slot, and the slots are read after the joins.
    std::vector<Result<std::string>> results(4, CoreError::io("not run"));
    for (std::size_t i = 0; i < results.size(); ++i)
      callers.emplace_back([&, i] { results[i] = c.ask(f.source); });
    for (auto& t : callers)
      t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, "new") << c.name;
    }
    EXPECT_EQ(f.server.requests().size(), 1u) << c.name;
    EXPECT_EQ(f.store->tokens, (StoredTokens{"new", "r2", now + 3600s})) << c.name;

    // The store already holds "new", so a late report about "old" gets the current token without
    // another request.
    EXPECT_EQ(*f.source.token_after_rejection("old"), "new") << c.name;
    EXPECT_EQ(f.server.requests().size(), 1u) << c.name;
  }
}

// The refresh token is for the token endpoint's server alone: a redirect to another scheme, host
// or port is refused before anything is sent there; one within the same server is followed.
TEST(OAuthTokenSource, TheRefreshTokenNeverFollowsARedirectToAnotherServer) {
  test::GiteaStub server;
  test::GiteaStub elsewhere;
  auto issued = server.control("POST", "/tokens");
  const std::string refresh_token = issued["refresh_token"];
  // An hour past its expiry by the real clock, which the sources in this test use because they are
  // made without one of their own.
  const StoredTokens due{issued["access_token"], refresh_token, now_utc() - 1h};
  const auto endpoint = "/login/oauth/access_token";
  const auto port = std::to_string(server.port());
  // Makes the next POST to the token endpoint answer with a redirect, once. Earlier faults go
  // first, so that none is left over from the previous case, and the log is emptied last, so that
  // the counts start at zero. Status 307 matters: it asks for the same method and body again, so
  // following it would send the refresh token along.
  auto redirect_once = [&](const std::string& location) {
    server.control("DELETE", "/faults");
    server.control("POST", "/faults",
                   {{"method", "POST"},
                    {"path", "^/login/oauth/access_token$"},
                    {"count", 1},
                    {"status", 307},
                    {"headers", {{"Location", location}}},
                    {"body", ""}});
    server.control("DELETE", "/log");
  };
  auto token_requests = [&](test::GiteaStub& stub) {
    auto log = stub.control("GET", "/log");
    int count = 0;
    // The comparison adds 1 for a request to the token endpoint and 0 for one to another path.
    for (const auto& entry : log["requests"])
      count += entry["path"] == endpoint;
    return count;
  };

  struct Case {
    std::string location;
    std::string origin; // as the error names it
  };
  for (const auto& c : {
           Case{elsewhere.base_url() + endpoint,
                "http://127.0.0.1:" + std::to_string(elsewhere.port())},
           Case{"http://localhost:" + port + endpoint, "http://localhost:" + port},
           Case{"https://127.0.0.1:" + port + endpoint, "https://127.0.0.1:" + port},
       }) {
    redirect_once(c.location);
    auto store = std::make_shared<MemoryStore>(due);
    OAuthTokenSource source(new_oauth_settings(server.base_url()), std::make_shared<HttpClient>(),
                            store);
    auto token = source.access_token();
    ASSERT_FALSE(token) << c.location;
    EXPECT_EQ(token.error().display(),
              "request to " + server.base_url() + endpoint +
                  " failed: refused to follow a redirect to another server (" + c.origin + ")");
    EXPECT_EQ(store->tokens, due);
    // The one request is the POST that was answered with the redirect. In the last two cases the
    // target is this server's own port, so a followed redirect would show here and not at the
    // other stub.
    EXPECT_EQ(token_requests(server), 1) << c.location;
    EXPECT_EQ(token_requests(elsewhere), 0) << c.location;
  }

  // A location without scheme and host stays on the same server. The fault is used up by the first
  // POST, so the repeated one gets a real answer.
  redirect_once(endpoint);
  auto store = std::make_shared<MemoryStore>(due);
  OAuthTokenSource source(new_oauth_settings(server.base_url()), std::make_shared<HttpClient>(),
                          store);
  auto token = source.access_token();
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_NE(*token, due.access_token);
  EXPECT_EQ(token_requests(server), 2); // the POST again, at the same server
}

TEST(TokensFromResponse, ExpiryBeyondTheTimeRangeIsRefused) {
  // The largest 64-bit number of seconds cannot be added to the clock's time without overflowing,
  // so the answer is rejected as malformed instead of giving a wrapped expiry.
  TokenResponse response{"a", "bearer", std::numeric_limits<std::int64_t>::max(), "r"};
  EXPECT_EQ(tokens_from_response(response, now, std::nullopt).error().kind(),
            CoreError::Kind::Json);
  // 86400 seconds are exactly 24 hours, so an ordinary lifetime passes through the same check.
  response.expires_in = 86400;
  EXPECT_EQ(*tokens_from_response(response, now, std::nullopt),
            (StoredTokens{"a", "r", now + 24h}));
}
