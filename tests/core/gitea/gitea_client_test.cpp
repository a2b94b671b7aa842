#include "core/gitea/gitea_client.hpp"

#include "tests/support/canned_http_server.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace brindle;
using brindle::test::CannedHttpServer;
using brindle::test::CannedRequest;
using brindle::test::CannedResponse;

namespace {

// The canned servers live on 127.0.0.1; a proxy from the environment must not get in between.
const bool no_proxies = [] {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  return true;
}();

struct FixedTokens : TokenSource {
  explicit FixedTokens(Result<std::string> value) : answer(std::move(value)) {}
  Result<std::string> access_token() override {
    ++calls;
    return answer;
  }
  Result<std::string> answer;
  int calls = 0;
};

std::shared_ptr<FixedTokens> token(std::string value = "tok-1") {
  return std::make_shared<FixedTokens>(std::move(value));
}

std::shared_ptr<HttpClient> http() {
  return std::make_shared<HttpClient>();
}

CannedHttpServer answering(int status, std::string body) {
  return CannedHttpServer([=](const CannedRequest&) { return CannedResponse{status, body}; });
}

} // namespace

TEST(GiteaClient, SendsEachOperationWithTheTokenToItsPath) {
  CannedHttpServer server([](const CannedRequest& r) -> CannedResponse {
    if (r.target == "/api/v1/user")
      return {200, R"({"username":"alice","login":"alice","id":7,"is_admin":true})"};
    if (r.target == "/api/v1/user/repos?limit=100")
      return {200,
              R"([{"full_name":"team/game","permissions":{"admin":false,"push":true,"pull":true}},
                       {"full_name":"team/docs","id":2}])"};
    if (r.method == "POST" && r.target == "/api/v1/repos/team/game/pulls")
      return {
          201,
          R"({"number":3,"state":"open","merged":false,"html_url":"http://h/team/game/pulls/3","title":"Hero"})"};
    if (r.target == "/api/v1/repos/team/game/pulls/3")
      return {200, R"({"number":3,"merged":true,"merged_at":"2025-01-05T15:04:05+01:00"})"};
    return {404, "no route"};
  });
  auto tokens = token();
  GiteaClient client(server.base_url() + "///", tokens, http());
  EXPECT_EQ(client.base_url(), server.base_url());

  auto user = client.current_user();
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(*user, (GiteaUser{"alice", 7, true}));

  auto repos = client.list_repos();
  ASSERT_TRUE(repos) << repos.error().display();
  EXPECT_EQ(*repos, (std::vector<RepoInfo>{{"team/game", {false, true, true}}, {"team/docs", {}}}));

  // Arguments come in another order than the body's keys.
  auto created = client.create_pull_request("team", "game", "wip/alice/hero", "main", "Hero",
                                            "Automated PR for task 'Hero' (brindle).");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*created, (PullRequest{3, "open", false, "http://h/team/game/pulls/3", "Hero"}));

  auto fetched = client.get_pull_request("team", "game", 3);
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(*fetched, (PullRequest{3, "", true, "", "", "2025-01-05T15:04:05+01:00"}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(tokens->calls, 4);
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-1") << r.target;
    EXPECT_FALSE(r.has_header("user-agent")) << r.target;
  }
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[2].body, R"({"base":"main","body":"Automated PR for task 'Hero' (brindle).",)"
                              R"("head":"wip/alice/hero","title":"Hero"})");
  EXPECT_EQ(requests[0].method, "GET");
}

TEST(GiteaClient, NamesFromOutsideStayInsideTheirPathSegment) {
  auto server = answering(200, R"({"number":1})");
  GiteaClient client(server.base_url(), token(), http());
  ASSERT_TRUE(client.get_pull_request("..", "..", 1));
  ASSERT_TRUE(client.get_pull_request("team", "game/../../../user?x=#", 2));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/%2E%2E/%2E%2E/pulls/1");
  EXPECT_EQ(requests[1].target, "/api/v1/repos/team/game%2F..%2F..%2F..%2Fuser%3Fx%3D%23/pulls/2");
}

TEST(GiteaClient, MapsStatusesAndBodiesToErrors) {
  struct Case {
    int status;
    std::string body;
    CoreError::Kind kind;
    std::string display; // empty: only the kind is checked
  };
  const Case cases[] = {
      {401, "", CoreError::Kind::Auth, "authentication failed: "},
      {403, " {\"message\":\"forbidden\"}\n", CoreError::Kind::Auth,
       "authentication failed:  {\"message\":\"forbidden\"}\n"},
      {404, "{\"message\":\"Not Found\"}", CoreError::Kind::GiteaApi,
       "gitea api error 404: {\"message\":\"Not Found\"}"},
      {500, "boom", CoreError::Kind::GiteaApi, "gitea api error 500: boom"},
      // Long bodies are cut, so an error that is logged and answered on every pass stays small.
      {502, std::string(500'000, 'x'), CoreError::Kind::GiteaApi,
       "gitea api error 502: " + std::string(4096, 'x') + "\u2026 (495904 bytes left out)"},
      {401, std::string(5000, 'y'), CoreError::Kind::Auth,
       "authentication failed: " + std::string(4096, 'y') + "\u2026 (904 bytes left out)"},
      // More than a user record can need is not read at all.
      {200, std::string(2 * 1024 * 1024, ' '), CoreError::Kind::Http, ""},
      {302, "", CoreError::Kind::GiteaApi, "gitea api error 302: "}, // a redirect without target
      {204, "", CoreError::Kind::Json, ""},
      {200, "<html>", CoreError::Kind::Json, ""},
      {200, R"({"login":"a"} {})", CoreError::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    auto server = answering(c.status, c.body);
    GiteaClient client(server.base_url(), token(), http());
    auto user = client.current_user();
    ASSERT_FALSE(user) << c.status;
    EXPECT_EQ(user.error().kind(), c.kind) << c.status << " " << c.body;
    if (!c.display.empty()) {
      EXPECT_EQ(user.error().display(), c.display);
    }
    if (c.kind == CoreError::Kind::GiteaApi) {
      EXPECT_EQ(user.error().status(), c.status);
      EXPECT_EQ(user.error().display(), c.display);
    }
  }
}

TEST(GiteaClient, ReadsServerRecordsWithTheirDefaults) {
  struct Case {
    std::string body;
    bool ok;
    std::string error_part; // a part of the Json message
  };
  const Case users[] = {
      {R"({"login":"bob"})", true, ""},
      {R"({"id":1})", false, "missing field `login`"},
      {R"({"login":"bob","id":null})", false, "null"},
      {R"({"login":"bob","login":"eve"})", false, "duplicate field `login`"},
      {R"("bob")", false, "struct GiteaUser"},
  };
  for (const auto& c : users) {
    auto server = answering(200, c.body);
    auto user = GiteaClient(server.base_url(), token(), http()).current_user();
    ASSERT_EQ(user.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*user, (GiteaUser{"bob", 0, false}));
    } else {
      EXPECT_EQ(user.error().kind(), CoreError::Kind::Json);
      EXPECT_NE(user.error().display().find(c.error_part), std::string::npos)
          << user.error().display();
    }
  }

  const Case repos[] = {
      {R"([{"full_name":"a/b"},{"full_name":"c/d","permissions":{"push":true}}])", true, ""},
      {R"([{"full_name":"a/b","permissions":null}])", false, "null"},
      {R"([{"name":"b"}])", false, "missing field `full_name`"},
  };
  for (const auto& c : repos) {
    auto server = answering(200, c.body);
    auto list = GiteaClient(server.base_url(), token(), http()).list_repos();
    ASSERT_EQ(list.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*list, (std::vector<RepoInfo>{{"a/b", {}}, {"c/d", {false, true, false}}}));
    } else {
      EXPECT_NE(list.error().display().find(c.error_part), std::string::npos)
          << list.error().display();
    }
  }

  const Case pulls[] = {
      {R"({"number":9,"state":"closed"})", true, ""},
      {R"({"merged":true})", false, "missing field `number`"},
      {R"({"number":-1})", false, "u64"},
      {R"({"number":1.5})", false, "u64"},
  };
  for (const auto& c : pulls) {
    auto server = answering(200, c.body);
    auto pr = GiteaClient(server.base_url(), token(), http()).get_pull_request("a", "b", 9);
    ASSERT_EQ(pr.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*pr, (PullRequest{9, "closed", false, "", ""}));
    } else {
      EXPECT_NE(pr.error().display().find(c.error_part), std::string::npos) << pr.error().display();
    }
  }
}

TEST(GiteaClient, WithoutATokenNothingIsSent) {
  auto server = answering(200, R"({"login":"a"})");
  auto tokens = std::make_shared<FixedTokens>(CoreError::auth("not signed in"));
  GiteaClient client(server.base_url(), tokens, http());
  EXPECT_EQ(client.current_user().error(), CoreError::auth("not signed in"));
  EXPECT_EQ(client.list_repos().error(), CoreError::auth("not signed in"));
  EXPECT_EQ(client.create_pull_request("a", "b", "h", "m", "t", "b").error(),
            CoreError::auth("not signed in"));
  EXPECT_EQ(client.get_pull_request("a", "b", 1).error(), CoreError::auth("not signed in"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(GiteaClient, TransportFailuresAreHttpErrors) {
  int closed_port;
  {
    auto gone = answering(200, "");
    closed_port = gone.port();
  }
  GiteaClient client("http://127.0.0.1:" + std::to_string(closed_port), token(), http());
  auto user = client.current_user();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), CoreError::Kind::Http);

  auto bad_token =
      GiteaClient("http://127.0.0.1:1", token("a\r\nX-Injected: 1"), http()).current_user();
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().kind(), CoreError::Kind::Http);
}

TEST(GiteaClient, FollowsRedirectsButKeepsTheTokenOnItsHost) {
  CannedHttpServer elsewhere([](const CannedRequest&) {
    return CannedResponse{200, R"({"login":"moved"})"};
  });
  CannedHttpServer server([&](const CannedRequest& r) -> CannedResponse {
    if (r.target == "/api/v1/user")
      return {302, "", {{"Location", "/api/v2/user"}}};
    if (r.target == "/api/v2/user")
      return {
          301, "", {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/u"}}};
    return {302, "", {{"Location", "/loop"}}}; // anything else loops
  });
  GiteaClient client(server.base_url(), token(), http());
  auto user = client.current_user();
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->login, "moved");
  auto here = server.requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1].headers.at("authorization"), "Bearer tok-1");
  auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].has_header("authorization"));

  auto looping = client.list_repos();
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind(), CoreError::Kind::Http);
  EXPECT_NE(looping.error().display().find("redirect"), std::string::npos)
      << looping.error().display();
}
