// The local API's front door against the running service: routing, token check, cross-origin
// headers, request decoding and error answers, over real connections.
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brindle::test;

namespace {

// gtest builds a new fixture for each test, so every test talks to its own service process with
// its own config directory and token. Nothing one test leaves behind can change another's answers.
class FrontDoor : public ::testing::Test {
protected:
  void SetUp() override {
    // The config has to be on disk before the next line starts the service on that directory.
    write_service_config(dir_ / "config", ServiceConfig{});
    service_.emplace(dir_ / "config");
    token_ = service_->token();
  }
  std::string bearer() const { return "Authorization: Bearer " + token_; }

  // Declared before service_ so that it is destroyed after it: the directory outlives the object
  // that runs the service from it.
  TempDir dir_;
  std::optional<ServiceProcess> service_;
  std::string token_;
};

// Compared as one exact string, so a change in the order, case or spacing of these names fails the
// tests.
constexpr std::string_view vary_list =
    "origin, access-control-request-method, access-control-request-headers";
// No test here creates this task, so a request that gets past decoding ends in "not found". The
// release row sends the same id in capitals without hyphens and expects this lower-case,
// hyphenated form back in the error.
const std::string task_id = "0b3c6f0e-9a3e-4b8e-9d61-4a8f2d6c7e11";

} // namespace

TEST_F(FrontDoor, AnswersEachRuleWithItsStatusBodyAndHeaders) {
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    // Absent and "" differ: a GET without a body sends no Content-Length, while a POST sends
    // "Content-Length: 0" in both cases.
    std::optional<std::string> body;
    int status;
    std::string body_start;       // the answer's body begins with this
    std::string content_type;     // "<none>" when the answer has none
    std::string allow = "<none>"; // the Allow header
  };
  const std::string auth = bearer();
  // Rows with two faults pin the order of the checks: "/tasks/ABC/checkout" with the body "{"
  // gives 401 without a token and 400 for the bad id with one, never a JSON error. The 413 row
  // sends 2 * 1024 * 1024 + 1 = 2097153 spaces, one byte over 2 MiB, and must fail on size before
  // syntax. A JSON array may stand for an object, field by field: one element of two is a 422,
  // three are a 400. No row creates a task, so GET /tasks stays "[]" wherever it is placed.
  const Case cases[] = {
      // free and unknown paths
      {"GET", "/health", {}, {}, 200, R"({"user":"alice","version":"0.2.5"})", "application/json"},
      {"GET", "/health?probe=1", {}, {}, 200, R"({"user")", "application/json"},
      {"GET", "/health/", {}, {}, 404, "", "<none>"},
      {"GET", "/nothing/here", {}, {}, 404, "", "<none>"},
      // the token check
      {"GET", "/tasks", {}, {}, 401, "invalid or missing token", "text/plain; charset=utf-8"},
      {"GET",
       "/tasks",
       {"Authorization: bearer " + token_},
       {},
       401,
       "invalid or missing token",
       "text/plain; charset=utf-8"},
      {"GET",
       "/tasks",
       {"Authorization: Bearer  " + token_},
       {},
       401,
       "invalid",
       "text/plain; charset=utf-8"},
      {"GET",
       "/tasks",
       {"Authorization: " + token_},
       {},
       401,
       "invalid",
       "text/plain; charset=utf-8"},
      {"GET", "/tasks", {auth, "Sec-WebSocket-Protocol: wrong"}, {}, 200, "[]", "application/json"},
      {"GET", "/events", {auth}, {}, 401, "invalid or missing token", "text/plain; charset=utf-8"},
      // methods
      {"DELETE", "/tasks", {}, {}, 401, "invalid", "text/plain; charset=utf-8"},
      {"DELETE", "/tasks", {auth}, {}, 405, "", "<none>", "GET,HEAD,POST"},
      {"POST", "/health", {}, {}, 405, "", "<none>", "GET,HEAD"},
      {"GET", "/tasks/" + task_id + "/checkout", {auth}, {}, 405, "", "<none>", "POST"},
      // path parameters come before the body, the token before both
      {"POST",
       "/tasks/ABC/checkout",
       {auth, json},
       "{",
       400,
       "Invalid URL: UUID parsing failed: ",
       "text/plain; charset=utf-8"},
      {"POST", "/tasks/ABC/checkout", {json}, "{", 401, "invalid", "text/plain; charset=utf-8"},
      {"GET",
       "/repos/%FF/game/locks",
       {auth},
       {},
       400,
       "Invalid URL: Invalid UTF-8 in `owner`",
       "text/plain; charset=utf-8"},
      // bodies: content type, size, syntax, shape
      {"POST",
       "/tasks",
       {auth, "Content-Type: text/plain"},
       R"({"repo":"a/b","name":"x"})",
       415,
       "Expected request with `Content-Type: application/json`",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth},
       R"({"repo":"a/b","name":"x"})",
       415,
       "Expected request",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth, json},
       std::string(2 * 1024 * 1024 + 1, ' '),
       413,
       "Failed to buffer the request body: length limit exceeded",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth, json},
       "",
       400,
       "Failed to parse the request body as JSON: ",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth, json},
       R"({"repo":"a/b",)",
       400,
       "Failed to parse the request body as JSON: ",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth, json},
       R"({"repo":"a/b"})",
       422,
       "Failed to deserialize the JSON body into the target type: missing field `name`",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth, json},
       R"({"repo":"a","repo":"b","name":"x"})",
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `repo`",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth, json},
       R"(["a/b"])",
       422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected "
       "struct NewTaskReq with 2 elements",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks",
       {auth, json},
       R"(["a/b","x","y"])",
       400,
       "Failed to parse the request body as JSON: ",
       "text/plain; charset=utf-8"},
      {"POST",
       "/tasks/" + task_id + "/checkout",
       {auth, json},
       R"({"paths":"a.psd"})",
       422,
       "Failed to deserialize the JSON body into the target type: paths: invalid type: string",
       "text/plain; charset=utf-8"},
      // query strings
      {"GET",
       "/repos/a/b/files?limit=-1",
       {auth},
       {},
       400,
       "Failed to deserialize query string: ",
       "text/plain; charset=utf-8"},
      {"GET",
       "/repos/a/b/files?q=x&q=y",
       {auth},
       {},
       400,
       "Failed to deserialize query string: duplicate field `q`",
       "text/plain; charset=utf-8"},
      // decoded requests reach the operation, whose failures are JSON
      {"POST",
       "/tasks/" + task_id + "/checkout",
       {auth, "Content-Type: application/vnd.x+json"},
       R"({"paths":[]})",
       404,
       R"({"error":"not found: task )" + task_id + "\"}",
       "application/json"},
      {"POST",
       "/tasks/" + std::string("0B3C6F0E9A3E4B8E9D614A8F2D6C7E11") + "/release",
       {auth, json},
       "[[]]",
       404,
       R"({"error":"not found: task )" + task_id + "\"}",
       "application/json"},
      {"GET",
       "/repos/a/b/files?q=x&unknown=1",
       {auth},
       {},
       404,
       R"({"error":"not found: repo a/b"})",
       "application/json"},
      {"POST",
       "/repos/add",
       {auth, json},
       R"({"full_name":"a/b","path":"/nowhere"})",
       400,
       R"({"error":"config error: )",
       "application/json"},
      // the event stream's own handshake answers
      {"GET",
       "/events",
       {"Sec-WebSocket-Protocol: bearer, " + token_},
       {},
       400,
       "Connection header did not include 'upgrade'",
       "text/plain; charset=utf-8"},
      {"HEAD",
       "/events",
       {"Sec-WebSocket-Protocol: " + token_},
       {},
       405,
       "",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The target is cut to 60 characters to keep the trace short. Several rows share "POST
    // /tasks", so tell those apart by the expected values in the failure.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60));
    Reply reply;
    try {
      reply = http(service_->port(), c.method, c.target, c.headers, c.body);
    } catch (const std::exception& e) {
      // A non-fatal failure, so one broken connection costs one row and the rest of the table
      // still runs. Going on to the checks would only compare an empty Reply.
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(reply.status, c.status);
    // substr stops at the end of the body, so an answer shorter than body_start shows up as a
    // mismatch and doesn't throw.
    EXPECT_EQ(reply.body.substr(0, c.body_start.size()), c.body_start) << reply.body;
    // An empty body_start would match whatever came back above, so here it means that the body
    // must be empty. HEAD is left out because the client reads no body for it.
    if (c.body_start.empty() && c.method != "HEAD") {
      EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(reply.header("content-type"), c.content_type);
    EXPECT_EQ(reply.header("allow"), c.allow);
    // These hold for refusals as well as successes: a browser keeps an answer without the
    // allow-origin header from a page of another origin, which then could not see even a 401 or
    // its text.
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-expose-headers"), "*");
    EXPECT_EQ(reply.header("vary"), vary_list);
  }
}

TEST_F(FrontDoor, PreflightIsAnsweredBeforeTheTokenCheck) {
  // The second element is spelled std::string because both must have one type for the list to be
  // deduced; a bare literal beside the concatenated string would not compile.
  for (const std::string& target :
       {"/tasks/" + task_id + "/checkout", std::string("/no/such/path")}) {
    // No token is sent, as browsers put no credentials in a preflight.
    auto reply = http(service_->port(), "OPTIONS", target,
                      {"Origin: http://page.example", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
    EXPECT_EQ(reply.header("vary"), vary_list);
    // Routing still shows in this header: the known path lists its method, while the unknown one
    // gets the same 200 without an Allow.
    EXPECT_EQ(reply.header("allow"), target.starts_with("/tasks") ? "POST" : "<none>");
  }
}

TEST_F(FrontDoor, HeadAnswersLikeGetWithoutABody) {
  auto get = http(service_->port(), "GET", "/health");
  auto head = http(service_->port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length must be that of the body GET sends, although HEAD leaves it out.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
}

TEST_F(FrontDoor, KeepsConnectionsAndClosesThemAfterAnUnreadBody) {
  HttpConnection connection(service_->port());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(connection.exchange(request_text("GET", "/health")).status, 200);
  // The last argument tells the parser that no body follows. Without it, a Content-Length in the
  // answer would make the client wait for bytes that a HEAD answer doesn't carry.
  auto head = connection.exchange(request_text("HEAD", "/tasks", {bearer()}), true);
  EXPECT_EQ(head.status, 200);
  // This also proves that the HEAD answer ended with its headers: stray body bytes would sit in
  // front of this status line and break the parsing.
  EXPECT_EQ(connection.exchange(request_text("GET", "/tasks", {bearer()})).body, "[]");

  // Refused before its body was read: the answer arrives whole, then the connection ends.
  auto refused = connection.exchange(
      request_text("POST", "/tasks", {"Content-Type: application/json"}, R"({"repo":"a/b"})"));
  EXPECT_EQ(refused.status, 401);
  // The answer has to announce the close. If the connection stayed open, the unread body would be
  // taken for the start of the next request.
  EXPECT_FALSE(refused.keep_alive);
  EXPECT_TRUE(connection.closed_by_server());

  // A large body the server will not take: the 413 still reaches the client.
  HttpConnection big(service_->port());
  // 3 MiB is well past the size refused in the table, so the server may answer while the client is
  // still sending.
  auto reply =
      big.exchange(request_text("POST", "/tasks", {bearer(), "Content-Type: application/json"},
                                std::string(3 * 1024 * 1024, 'x')));
  EXPECT_EQ(reply.status, 413);
}

TEST_F(FrontDoor, WaitsForTheGoAheadOnlyAfterTheChecks) {
  // A client that asks before sending its body gets the final answer at once when refused...
  HttpConnection refused(service_->port());
  // Five body bytes are announced and none are sent, so a server that waited for the body before
  // checking the token could not answer here.
  auto no_token =
      refused.exchange("POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(no_token.status, 401);
  // ...and a "100 Continue" once its request has passed routing, token and content type.
  HttpConnection accepted(service_->port());
  auto interim =
      accepted.exchange("POST /tasks HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                            bearer() + "\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
                        false, std::chrono::seconds(5));
  // The client parses the interim answer as a complete one without a body, which leaves the
  // connection ready for the final answer.
  EXPECT_EQ(interim.status, 100);
  // Only the body goes out now, the two bytes announced by Content-Length: 2. An empty array is
  // valid JSON but lacks the fields of a new task, hence 422 and not 400.
  auto final = accepted.exchange("[]");
  EXPECT_EQ(final.status, 422);
}
