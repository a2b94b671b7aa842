#include "core/http/http_client.hpp"

#include "tests/support/canned_http_server.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/silent_server.hpp"

#include <chrono>
#include <gtest/gtest.h>

using namespace brindle;
using namespace std::chrono_literals;
using brindle::test::GiteaStub;
using brindle::test::SilentServer;
using nlohmann::json;

// The HTTP client against servers that misbehave: every wait ends within its limit, every answer
// is read up to its cap.
namespace {

Limits limits(Limits::Millis connect, Limits::Millis stall) {
  Limits l;
  l.server_connect = connect;
  l.server_stall = stall;
  return l;
}

struct Timed {
  Result<HttpResponse> result;
  std::chrono::steady_clock::duration took;
};

Timed timed_send(HttpClient& client, const HttpRequest& request) {
  auto started = std::chrono::steady_clock::now();
  auto result = client.send(request);
  return {std::move(result), std::chrono::steady_clock::now() - started};
}

} // namespace

TEST(HttpClientLimits, AConnectionThatIsNeverEstablishedEndsAtTheConnectLimit) {
  // TLS never gets its answer: the connection is never ready for the request.
  SilentServer silent;
  HttpClient client(limits(300ms, 30s));
  auto url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/user";
  auto [result, took] = timed_send(client, HttpRequest::get(url));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Http);
  EXPECT_EQ(result.error().display(), "request to " + url +
                                          " failed: the server did not answer in time (no "
                                          "connection within 0.3 s)");
  EXPECT_LT(took, 10s);
}

TEST(HttpClientLimits, SilenceLongerThanTheStallLimitEndsTheCall) {
  GiteaStub stub;
  HttpClient client(limits(10s, 400ms));
  const auto url = stub.base_url() + "/api/v1/user";
  for (const json& fault : {
           json{{"hang", "answer"}},
           json{{"hang", "body"}, {"status", 200}, {"body", R"({"login":"alice"})"}},
           // Bytes do arrive, but further apart than the limit.
           json{{"trickle", {{"interval_ms", 1500}, {"bytes", 40}}},
                {"status", 200},
                {"body", R"({"login":"alice"})"}},
       }) {
    json with_path = fault;
    with_path["path"] = "^/api/v1/user$";
    stub.control("POST", "/faults", with_path);
    auto [result, took] = timed_send(client, HttpRequest::get(url));
    stub.control("DELETE", "/faults");
    ASSERT_FALSE(result) << fault;
    EXPECT_EQ(result.error().display(), "request to " + url +
                                            " failed: the server did not answer in time "
                                            "(nothing received or sent for 0.4 s)")
        << fault;
    EXPECT_LT(took, 10s) << fault;
  }
}

TEST(HttpClientLimits, AnAnswerThatKeepsMovingMayTakeLongerThanTheStallLimit) {
  GiteaStub stub;
  stub.control("POST", "/faults",
               {{"path", "^/api/v1/user$"},
                {"status", 200},
                {"body", {{"login", "alice"}, {"full_name", std::string(200, 'a')}}},
                {"trickle", {{"interval_ms", 40}, {"bytes", 10}}}});
  HttpClient client(limits(10s, 400ms));
  auto [result, took] = timed_send(client, HttpRequest::get(stub.base_url() + "/api/v1/user"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(json::parse(result->body)["login"], "alice");
  EXPECT_GT(took, 400ms);
}

TEST(HttpClientLimits, AnAnswerLargerThanItsCapFailsWithoutBeingReadWhole) {
  GiteaStub stub;
  HttpClient client;
  auto request = HttpRequest::get(stub.base_url() + "/api/v1/user/repos");
  request.max_answer_bytes = 1024 * 1024;
  const std::string too_large = "request to " + request.url +
                                " failed: the answer is larger than 1 MiB, the most this "
                                "request takes";
  // Announced by its length, and of no announced length: 200 MB that are made up as they go.
  for (const json& fault : {
           json{{"status", 200}, {"body", std::string(2 * 1024 * 1024, 'x')}},
           json{{"huge", {{"bytes", 200'000'000}}}},
       }) {
    json with_path = fault;
    with_path["path"] = "^/api/v1/user/repos$";
    stub.control("POST", "/faults", with_path);
    auto result = client.send(request);
    stub.control("DELETE", "/faults");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), too_large);
  }
  // Up to the cap is fine.
  stub.control(
      "POST", "/faults",
      {{"path", "^/api/v1/user/repos$"}, {"status", 200}, {"body", std::string(1024 * 1024, 'x')}});
  auto at_cap = client.send(request);
  ASSERT_TRUE(at_cap) << at_cap.error().display();
  EXPECT_EQ(at_cap->body.size(), 1024u * 1024u);
}

TEST(HttpClientAnswers, TheBodyIsTextUnlessItsBytesAreAsked) {
  const std::string bytes("\x7f"
                          "ELF\xff\x00\xc3",
                          7);
  test::CannedHttpServer server(
      [&](const test::CannedRequest&) { return test::CannedResponse(200, bytes); });
  HttpClient client;
  auto request = HttpRequest::get(server.base_url() + "/package");
  auto text = client.send(request);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->body, std::string("\x7f"
                                    "ELF\xef\xbf\xbd\x00\xef\xbf\xbd",
                                    11));
  request.raw_body = true;
  auto raw = client.send(request);
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->body, bytes);
}
