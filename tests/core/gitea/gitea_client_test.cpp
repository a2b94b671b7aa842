#include "core/gitea/gitea_client.hpp"

#include "tests/support/canned_http_server.hpp"

#include <cstdlib>
#include <fmt/format.h>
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

// Hands out "stale" until the server refuses it, then what `after_rejection` says.
struct RefreshingTokens : TokenSource {
  Result<std::string> access_token() override { return std::string("stale"); }
  Result<std::string> token_after_rejection(const std::string& rejected) override {
    rejections.push_back(rejected);
    return after_rejection;
  }
  Result<std::string> after_rejection = std::string("fresh");
  std::vector<std::string> rejections;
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

// The open pull request between two branches of the repository itself, read page by page until
// a page comes back empty; a fork's branch of the same name, or another base, is not it.
TEST(GiteaClient, FindsTheOpenPullRequestOfABranchAcrossPages) {
  auto side = [](const char* ref, int repo_id) {
    return fmt::format(R"({{"ref":"{}","repo_id":{}}})", ref, repo_id);
  };
  auto pull = [&](int number, const char* head, int head_repo, const char* base) {
    return fmt::format(R"({{"number":{},"state":"open","title":"t{}","head":{},"base":{}}})",
                       number, number, side(head, head_repo), side(base, 1));
  };
  const std::vector<std::string> pages = {
      "[" + pull(9, "wip/a/door", 2, "main") + "," + pull(8, "wip/a/door", 1, "dev") + "]",
      "[" + pull(5, "wip/a/window", 1, "main") + "," + pull(4, "wip/a/door", 1, "main") + "]",
      "[]"};
  CannedHttpServer server([&](const CannedRequest& r) -> CannedResponse {
    for (std::size_t page = 1; page <= pages.size(); ++page)
      if (r.target ==
          fmt::format("/api/v1/repos/team/game/pulls?state=open&page={}&limit=50", page))
        return {200, pages[page - 1]};
    return {404, "no route"};
  });
  GiteaClient client(server.base_url(), token(), http());

  auto door = client.find_open_pull_request("team", "game", "wip/a/door", "main");
  ASSERT_TRUE(door) << door.error().display();
  EXPECT_EQ(*door, (PullRequest{4, "open", false, "", "t4"}));
  EXPECT_EQ(server.requests().size(), 2u);

  auto none = client.find_open_pull_request("team", "game", "wip/a/roof", "main");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(server.requests().size(), 5u);

  // A server that keeps answering full pages is left after a bounded number of them.
  CannedHttpServer endless([&](const CannedRequest&) { return CannedResponse{200, pages[0]}; });
  GiteaClient stuck(endless.base_url(), token(), http());
  EXPECT_EQ(*stuck.find_open_pull_request("team", "game", "wip/a/roof", "main"), std::nullopt);
  EXPECT_EQ(endless.requests().size(), GiteaClient::max_pull_pages);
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

// A token the server refuses before its local expiry costs one refresh and one more try, not a
// failure of every call until that expiry; a creation goes again with the same body.
TEST(GiteaClient, ARefusedTokenIsRefreshedOnceAndTriedOnceMore) {
  struct Case {
    std::string name;
    Result<std::string> after_rejection;
    bool server_takes_fresh;
    std::size_t requests;
    std::optional<CoreError> error; // none: the creation succeeds
  };
  const std::string expired = R"({"message":"token is expired"})";
  const Case cases[] = {
      {"fresh token taken", std::string("fresh"), true, 2, std::nullopt},
      {"fresh token refused too", std::string("fresh"), false, 2, CoreError::auth(expired)},
      {"the refresh ends the session",
       Result<std::string>(CoreError::auth("the session has ended on the server; sign in again")),
       true, 1, CoreError::auth("the session has ended on the server; sign in again")},
      {"the refresh cannot reach the server", Result<std::string>(CoreError::http("down")), true, 1,
       CoreError::http("down")},
      {"no other token to try", std::string("stale"), true, 1, CoreError::auth(expired)},
  };
  for (const auto& c : cases) {
    CannedHttpServer server([&](const CannedRequest& r) -> CannedResponse {
      if (c.server_takes_fresh && r.headers.at("authorization") == "Bearer fresh")
        return {201, R"({"number":4})"};
      return {401, expired};
    });
    auto tokens = std::make_shared<RefreshingTokens>();
    tokens->after_rejection = c.after_rejection;
    GiteaClient client(server.base_url(), tokens, http());
    auto created = client.create_pull_request("team", "game", "wip/alice/hero", "main", "Hero", "");
    if (c.error) {
      ASSERT_FALSE(created) << c.name;
      EXPECT_EQ(created.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(created) << c.name << ": " << created.error().display();
      EXPECT_EQ(created->number, 4u);
    }
    EXPECT_EQ(tokens->rejections, std::vector<std::string>{"stale"}) << c.name;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer fresh");
      EXPECT_EQ(requests[1].method, "POST");
      EXPECT_EQ(requests[1].body, requests[0].body);
    }
  }

  // 403 is about the account's rights, not its token: nothing to refresh.
  auto forbidden = answering(403, R"({"message":"forbidden"})");
  auto tokens = std::make_shared<RefreshingTokens>();
  EXPECT_EQ(GiteaClient(forbidden.base_url(), tokens, http()).current_user().error().kind(),
            CoreError::Kind::Auth);
  EXPECT_TRUE(tokens->rejections.empty());
  EXPECT_EQ(forbidden.requests().size(), 1u);
}

// A page that is no JSON at all (a proxy's login page) is named with its URL and status, not by
// the JSON reader's position; what is JSON but not the record keeps the reader's message. Query
// and user information of the URLs are left out.
TEST(GiteaClient, AnAnswerThatIsNoJsonSaysSoWithItsUrlAndStatus) {
  struct Case {
    int status;
    std::string content_type; // empty: none sent
    std::string body;
    std::string message; // {base}: the server; empty: the reader's message
  };
  const std::string page = "<!doctype html><html><title>Sign in</title></html>";
  const Case cases[] = {
      {200, "text/html; charset=utf-8", page,
       "the server did not answer with JSON: {base}/api/v1/user/repos answered 200 OK with "
       "text/html; charset=utf-8"},
      {200, "", page,
       "the server did not answer with JSON: {base}/api/v1/user/repos answered 200 OK without a "
       "content type"},
      {200, "application/json", page,
       "the server did not answer with JSON: {base}/api/v1/user/repos answered 200 OK with "
       "application/json"},
      {204, "", "",
       "the server did not answer with JSON: {base}/api/v1/user/repos answered 204 No Content "
       "with an empty body"},
      {200, "text/plain", "Service Unavailable",
       "the server did not answer with JSON: {base}/api/v1/user/repos answered 200 OK with "
       "text/plain"},
      {200, "application/json", R"([{"full_name":)", ""},
      {200, "", R"([{"name":"b"}])", ""},
      {200, "application/vnd.api+json; charset=utf-8", "[{}]", ""},
  };
  for (const auto& c : cases) {
    CannedHttpServer server([&](const CannedRequest&) {
      if (c.content_type.empty())
        return CannedResponse(c.status, c.body);
      return CannedResponse(c.status, c.body, {{"Content-Type", c.content_type}});
    });
    auto repos = GiteaClient(server.base_url(), token(), http()).list_repos();
    ASSERT_FALSE(repos) << c.body;
    EXPECT_EQ(repos.error().kind(), CoreError::Kind::Json);
    if (c.message.empty()) {
      EXPECT_FALSE(repos.error().display().starts_with("the server did not answer with JSON"))
          << repos.error().display();
    } else {
      auto expected = c.message;
      expected.replace(expected.find("{base}"), 6, server.base_url());
      EXPECT_EQ(repos.error().display(), expected);
    }
  }

  // A single sign-on in front of the server sends the API call to its login page.
  CannedHttpServer server([&](const CannedRequest& r) -> CannedResponse {
    if (r.target.starts_with("/api/"))
      return {302, "", {{"Location", "/sso/login?return_to=%2Fapi%2Fv1%2Fuser&ticket=s3cret"}}};
    return {200, page, {{"Content-Type", "text/html"}}};
  });
  auto base = server.base_url();
  base.insert(base.find("//") + 2, "ann:pa55@");
  auto user = GiteaClient(base, token(), http()).current_user();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().display(), "the server did not answer with JSON: " + server.base_url() +
                                        "/api/v1/user, redirected to " + server.base_url() +
                                        "/sso/login, answered 200 OK with text/html");
}
