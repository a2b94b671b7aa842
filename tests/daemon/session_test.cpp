// The sign-in after it was made, through the service against the Gitea stand-in: the server
// refusing a token before its time, ending the session, or being away while a refresh is due.
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brindle::test;
using nlohmann::json;

namespace {

constexpr auto token_endpoint = "/login/oauth/access_token";

class Session : public ::testing::Test {
protected:
  // Signed in with a pair the stand-in issued, valid for an hour here.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    ServiceConfig config;
    config.server_url = stub_.base_url();
    write_service_config(dir_ / "config", config);
    sign_in_with_stub(stub_, dir_ / "config");
    service_.emplace(dir_ / "config", std::move(env));
    auth_ = "Authorization: Bearer " + service_->token();
    stub_.control("DELETE", "/log");
  }
  Reply call(const std::string& method, const std::string& target) {
    return http(service_->port(), method, target, {auth_});
  }
  std::filesystem::path tokens() const { return service_->state_dir() / "tokens.json"; }
  std::string refresh_token() const { return json::parse(read_file(tokens()))["refresh_token"]; }
  // Requests the stand-in saw to `path` since the service started.
  int requests_to(const std::string& path) {
    int count = 0;
    auto log = stub_.control("GET", "/log");
    for (const auto& entry : log["requests"])
      count += entry["path"] == path;
    return count;
  }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceProcess> service_;
  std::string auth_;
};

} // namespace

// Revoked on the server: the first call finds out (its token refused, the refresh refused), the
// tokens are forgotten, and from then on the service says signed out and why, without the token
// endpoint's raw answer, which goes to the log alone.
TEST_F(Session, TheServerEndingItSignsTheServiceOut) {
  start();
  const std::string refresh = refresh_token();
  stub_.control("POST", "/tokens/revoke");

  auto refused = call("GET", "/repos/available");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"authentication failed: the session has ended on the )"
                          R"(server; sign in again"})");
  EXPECT_FALSE(std::filesystem::exists(tokens()));
  EXPECT_EQ(call("GET", "/auth/status").body,
            R"({"session_ended":true,"signed_in":false,"user":null})");
  EXPECT_EQ(call("GET", "/repos/available").body,
            R"({"error":"authentication failed: not signed in"})");
  EXPECT_EQ(requests_to(token_endpoint), 1);

  auto log = read_file(service_->state_dir() / "brindled.log");
  EXPECT_NE(log.find("the server refused the refresh token; the session has ended"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("invalid_grant"), std::string::npos);
  EXPECT_EQ(log.find(refresh), std::string::npos);

  // Signing out is the user's own doing: no reason to give any more.
  EXPECT_EQ(call("POST", "/auth/signout").status, 200);
  EXPECT_EQ(call("GET", "/auth/status").body, R"({"signed_in":false,"user":null})");
}

// The refresh is due here and the server refuses it. The status is the first to ask: it answers
// signed out at once, not signed in with no user, and the next call says why in plain words.
TEST_F(Session, ARefusedRefreshSignsOutAtTheFirstQuestion) {
  start();
  auto written = json::parse(read_file(tokens()));
  written["expires_at"] = "2020-01-01T00:00:00Z";
  write_file(tokens(), written.dump());
  stub_.control("POST", "/tokens/revoke");

  EXPECT_EQ(call("GET", "/auth/status").body,
            R"({"session_ended":true,"signed_in":false,"user":null})");
  EXPECT_FALSE(std::filesystem::exists(tokens()));
  EXPECT_EQ(requests_to(token_endpoint), 1);
}

// A token the server stopped taking while it still had time here costs one refresh, shared by
// every call it was refused to; the stand-in's refresh tokens work once, so a second refresh
// would end the session.
TEST_F(Session, ATokenRefusedBeforeItsTimeIsRefreshedOnceForAllCalls) {
  start();
  const std::string written = read_file(tokens());
  stub_.control("POST", "/tokens/expire");

  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return call("GET", i % 3 == 0 ? "/auth/status" : "/repos/available");
    }));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto reply = calls[i].get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (i % 3 == 0) {
      EXPECT_EQ(reply.body, R"({"signed_in":true,"user":"alice"})");
    }
  }
  EXPECT_EQ(requests_to(token_endpoint), 1);
  EXPECT_NE(read_file(tokens()), written); // the refreshed set
}

// A token endpoint that is down, hangs or answers a proxy's page is an outage, not a refusal: the
// user stays signed in, and the next call after the server is back refreshes as usual.
TEST_F(Session, AnOutageDuringARefreshKeepsTheSignIn) {
  start({{"BRINDLE_LIMITS", "server_stall_ms=1000"}});
  stub_.control("POST", "/tokens/expire");
  const json outages[] = {
      {{"path", "^/login/oauth/access_token$"},
       {"status", 503},
       {"content_type", "text/html"},
       {"body", "<html><body>invalid_grant? no: maintenance</body></html>"}},
      {{"path", "^/login/oauth/access_token$"}, {"hang", "answer"}},
      {{"path", "^/login/oauth/access_token$"},
       {"status", 200},
       {"content_type", "text/html"},
       {"body", "<html><body>Sign in to the proxy</body></html>"}},
  };
  for (const auto& outage : outages) {
    stub_.control("POST", "/faults", outage);
    EXPECT_EQ(call("GET", "/auth/status").body, R"({"signed_in":true,"user":null})") << outage;
    auto failed = call("GET", "/repos/available");
    EXPECT_NE(failed.status, 200) << outage;
    EXPECT_TRUE(std::filesystem::exists(tokens())) << outage;
    stub_.control("DELETE", "/faults");
  }
  EXPECT_EQ(call("GET", "/auth/status").body, R"({"signed_in":true,"user":"alice"})");
}

// A single sign-on in front of the server answers the API with its login page.
TEST_F(Session, ALoginPageInsteadOfJsonIsNamedWithItsUrlAndStatus) {
  start();
  stub_.control("POST", "/faults",
                {{"path", "^/api/v1/user/repos$"},
                 {"status", 200},
                 {"content_type", "text/html; charset=utf-8"},
                 {"body", "<!doctype html><html><title>Sign in</title></html>"}});
  auto reply = call("GET", "/repos/available");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json::parse(reply.body)["error"],
            "the server did not answer with JSON: " + stub_.base_url() +
                "/api/v1/user/repos answered 200 OK with text/html; charset=utf-8");
}
