/*
 * Checks the daemon's request handling piece by piece, calling the functions directly with no
 * socket or running service. A request's path is first matched to a route and its token judged,
 * then parameters, query and body are decoded; the tests follow those steps separately and share
 * no state. Most walk a table of cases and compare exact statuses and texts, so a change of
 * wording in an answer fails here. Decoders return either the value or a rejection, which a small
 * helper turns into one comparable string.
 */
#include "core/engine/project_registry.hpp"
#include "daemon/api/repositories.hpp"
#include "daemon/api/request_decode.hpp"
#include "daemon/api/responses.hpp"
#include "daemon/api/router.hpp"
#include "daemon/api/tasks.hpp"
#include "daemon/api/token_check.hpp"

#include <gtest/gtest.h>

using namespace brindle::daemon::api;

// Matching is literal: case counts, a trailing slash is a different path, and a parameter takes
// exactly one non-empty segment. So "/tasks//checkout" and "/tasks/a/b/checkout" both find
// nothing, while "/tasks/abc/checkout" does.
TEST(Router, MatchesPathsExactlyAndNamesTheirMethods) {
  struct Case {
    std::string_view path;
    std::string_view pattern; // empty: no route
    std::string_view allow;
  };
  const Case cases[] = {
      {"/health", "/health", "GET,HEAD"},
      {"/health/", "", ""},
      {"/Health", "", ""},
      {"/", "", ""},
      {"", "", ""},
      {"/tasks", "/tasks", "GET,HEAD,POST"},
      {"/tasks/abc/checkout", "/tasks/:id/checkout", "POST"},
      {"/tasks/abc/restart", "/tasks/:id/restart", "POST"},
      {"/tasks//checkout", "", ""},
      {"/tasks/a/b/checkout", "", ""},
      {"/repos/available", "/repos/available", "GET,HEAD"},
      {"/repos/add", "/repos/add", "POST"},
      {"/repos/team/game/branches", "/repos/:owner/:repo/branches", "GET,HEAD"},
      {"/repos/team/game/branches/delete", "/repos/:owner/:repo/branches/delete", "POST"},
      {"/repos/team%2Fx/game/tree", "/repos/:owner/:repo/tree", "GET,HEAD"},
      {"/events", "/events", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    auto m = match_path(c.path);
    if (c.pattern.empty()) {
      EXPECT_FALSE(m) << c.path;
      continue;
    }
    // Stops the whole test on a missing match, since the next lines dereference the result. The
    // unchecked dereferences after the loop rely on this too: their paths are all in the table
    // above.
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->pattern, c.pattern);
    EXPECT_EQ(allow_header(*m), c.allow) << c.path;
  }
  // Pins the size of the table, so adding or removing a route means changing this number along
  // with the cases.
  EXPECT_EQ(route_table().size(), 23u);

  // A known path with an unsupported method gives a null route, which is distinct from a path that
  // matches nothing. HEAD resolves to the same handler as GET.
  auto tasks = *match_path("/tasks");
  EXPECT_EQ(find_route(tasks, "GET")->handler, &list_tasks);
  EXPECT_EQ(find_route(tasks, "HEAD")->handler, &list_tasks);
  EXPECT_EQ(find_route(tasks, "POST")->handler, &start_task);
  EXPECT_EQ(find_route(tasks, "DELETE"), nullptr);
  EXPECT_EQ(find_route(*match_path("/health"), "POST"), nullptr);

  // Parameters come out in pattern order and still percent-encoded. Matching before decoding is
  // what keeps "team%2Fx" one segment; decoded first, its slash would make an extra segment and
  // the route would no longer fit.
  auto tree = *match_path("/repos/team%2Fx/game/tree");
  ASSERT_EQ(tree.params.size(), 2u);
  EXPECT_EQ(tree.params[0], (std::pair<std::string_view, std::string_view>{"owner", "team%2Fx"}));
  EXPECT_EQ(tree.params[1].second, "game");
}

// The query excludes its question mark and is empty when there is none. A target in absolute form
// loses its scheme and authority, and one with nothing after the authority becomes "/". The "*"
// target passes through unchanged.
TEST(Router, SplitsTargets) {
  EXPECT_EQ(target_path("/health?x=1"), "/health");
  EXPECT_EQ(target_query("/health?x=1&y"), "x=1&y");
  EXPECT_EQ(target_query("/health"), "");
  EXPECT_EQ(target_path("http://127.0.0.1:48710/tasks?q"), "/tasks");
  EXPECT_EQ(target_path("http://127.0.0.1:48710"), "/");
  EXPECT_EQ(target_path("*"), "*");
}

// Which header counts depends on the path: "/health" needs none, "/events" looks only at the
// WebSocket protocol list, and "/tasks" only at Authorization. The latter must equal "Bearer ",
// with that case and a single space, followed by the token.
TEST(TokenCheck, AcceptsOnlyTheExactBearerValueOrAProtocolItem) {
  const std::string token = "0b3c6f0e-9a3e-4b8e-9d61-4a8f2d6c7e11";
  struct Case {
    std::string_view path;
    std::string authorization; // empty: absent
    std::string protocol;      // empty: absent
    bool passes;
  };
  // For "/events" the list is split at commas and stripped of spaces and tabs, and one item equal
  // to the token is enough, in any position and with or without "bearer". A byte outside the
  // permitted range spoils the whole header, even when the token is among its items.
  const Case cases[] = {
      {"/health", "", "", true},
      {"/tasks", "Bearer " + token, "", true},
      {"/tasks", "", "", false},
      {"/tasks", "bearer " + token, "", false},
      {"/tasks", "Bearer  " + token, "", false},
      {"/tasks", token, "", false},
      {"/tasks", "Bearer " + token.substr(1), "", false},
      {"/tasks", "Bearer " + token, "wrong", true}, // the protocol header plays no part here
      {"/tasks", "", "bearer, " + token, false},
      {"/events", "", "bearer, " + token, true},
      {"/events", "", "bearer," + token, true},
      {"/events", "", token + ", bearer", true},
      {"/events", "", token, true},
      {"/events", "", " \t" + token + " ", true},
      {"/events", "", "bearer", false},
      {"/events", "Bearer " + token, "", false},
      {"/events", "", "bearer, " + token + ", caf\xc3\xa9", false}, // a byte above 0x7E
      {"/events", "", "bearer, " + token.substr(0, 10), false},
  };
  for (const auto& c : cases) {
    RequestHead head;
    if (!c.authorization.empty())
      head.set(http::field::authorization, c.authorization);
    if (!c.protocol.empty())
      head.set(http::field::sec_websocket_protocol, c.protocol);
    EXPECT_EQ(token_accepted(c.path, head, token), c.passes)
        << c.path << " [" << c.authorization << "] [" << c.protocol << "]";
  }
  // Beast writes an HTTP version as major times ten plus minor, so 11 means HTTP/1.1.
  auto rejected = token_rejected(11);
  EXPECT_EQ(rejected.result_int(), 401);
  EXPECT_EQ(rejected[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(rejected.body(), "invalid or missing token");
}

TEST(Cors, PreflightAndDecoratedAnswers) {
  // The methods passed in appear only in Allow; the access-control answer is a wildcard whatever
  // the route supports.
  auto pre = preflight_response("GET,HEAD,POST", 11);
  EXPECT_EQ(pre.result_int(), 200);
  EXPECT_EQ(pre.body(), "");
  EXPECT_EQ(pre[http::field::allow], "GET,HEAD,POST");
  EXPECT_EQ(pre[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(pre[http::field::access_control_allow_methods], "*");
  EXPECT_EQ(pre[http::field::access_control_allow_headers], "*");
  EXPECT_EQ(pre[http::field::vary],
            "origin, access-control-request-method, access-control-request-headers");

  auto res = empty_response(http::status::not_found, 11);
  // A Vary value set beforehand must survive. Setting the field again would replace it and leave
  // one, so the count of two below shows that the CORS headers are added beside it.
  res.set(http::field::vary, "accept");
  add_cors_headers(res);
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(res[http::field::access_control_expose_headers], "*");
  EXPECT_EQ(std::distance(res.equal_range(http::field::vary).first,
                          res.equal_range(http::field::vary).second),
            2);
}

namespace {

// Gives "400 some text" for a rejection and "decoded" for any value, so one table can hold
// successes and failures alike. The decoded value itself is lost here and has to be checked
// separately.
template <class T> std::string rejection_of(const OrRejection<T>& d) {
  auto* r = std::get_if<Rejection>(&d);
  return r ? std::to_string(r->status) + " " + r->text : "decoded";
}

} // namespace

TEST(RequestDecode, PathParameters) {
  auto id = decode_id_param("0B3C6F0E-9A3E-4B8E-9D61-4A8F2D6C7E11");
  ASSERT_TRUE(std::holds_alternative<brindle::Uuid>(id));
  EXPECT_EQ(std::get<brindle::Uuid>(id).to_string(), "0b3c6f0e-9a3e-4b8e-9d61-4a8f2d6c7e11");
  // All these spellings name the same id. The last one shows that percent-decoding comes before
  // UUID parsing: "%2D" has become a hyphen by then. A rejected form would make std::get throw,
  // which fails the test.
  for (auto form :
       {"0b3c6f0e9a3e4b8e9d614a8f2d6c7e11", "{0b3c6f0e-9a3e-4b8e-9d61-4a8f2d6c7e11}",
        "urn:uuid:0b3c6f0e-9a3e-4b8e-9d61-4a8f2d6c7e11", "0b3c6f0e%2D9a3e-4b8e-9d61-4a8f2d6c7e11"})
    EXPECT_EQ(std::get<brindle::Uuid>(decode_id_param(form)), std::get<brindle::Uuid>(id)) << form;

  auto abc = rejection_of(decode_id_param("ABC"));
  // Finding the prefix at position 0 means the text starts with it; the parser's detail after it
  // is left open.
  EXPECT_EQ(abc.rfind("400 Invalid URL: UUID parsing failed: ", 0), 0u) << abc;
  EXPECT_NE(rejection_of(decode_id_param("0b3c6f0e-9a3e-4b8e-9d61-4a8f2d6c7e1g")).find("`g`"),
            std::string::npos);
  // 0xFF occurs in no UTF-8 text, and the 0xC3 below is a lead byte without its continuation. The
  // message names the parameter, which the text decoder takes from its caller.
  EXPECT_EQ(rejection_of(decode_id_param("%FF")), "400 Invalid URL: Invalid UTF-8 in `id`");
  EXPECT_EQ(rejection_of(decode_text_param("owner", "a%C3")),
            "400 Invalid URL: Invalid UTF-8 in `owner`");
  // In a path a plus sign stays a plus; only in query strings does it stand for a space.
  EXPECT_EQ(std::get<std::string>(decode_text_param("repo", "caf%C3%A9%20x+y")), "caf\xc3\xa9 x+y");
}

TEST(RequestDecode, JsonContentTypes) {
  // Case and anything after the semicolon are disregarded, and a "+json" suffix counts, but only
  // under "application/".
  for (auto ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                  "application/vnd.brindle+json", "application/problem+json;x=1"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  for (auto bad : {"", "text/plain", "text/json", "application/jsonx", "application/+json ",
                   "application/", "json"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
}

TEST(RequestDecode, JsonBodies) {
  using P = std::string_view;
  struct Case {
    // A plain function pointer, so the lambdas that fill it must not capture anything.
    std::string (*run)(P);
    P body;
    std::string expected; // "decoded" or the status and the start of the text
  };
  auto task = [](P b) { return rejection_of(decode_json_body<NewTaskReq>(b)); };
  auto paths = [](P b) { return rejection_of(decode_json_body<PathsReq>(b)); };
  auto checkin = [](P b) { return rejection_of(decode_json_body<CheckinReq>(b)); };
  auto add = [](P b) { return rejection_of(decode_json_body<brindle::AddRepoReq>(b)); };
  // Two statuses are kept apart: 422 for well-formed JSON of the wrong shape, 400 for text that is
  // not valid JSON. An array with too many elements also answers 400, whereas one with too few
  // answers 422.
  const std::string shape = "422 Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "400 Failed to parse the request body as JSON: ";
  // Structs may come as objects or as arrays in field order. Unknown fields are skipped even when
  // repeated, but a repeated known field is refused. Leaving out "message" is fine while an
  // explicit null is not; "base_branch" accepts null.
  const Case cases[] = {
      {task, R"({"repo":"a/b","name":"x","more":{"n":[1,{"k":1,"k":2}]}})", "decoded"},
      {task, R"({"repo":"a/b"})", shape + "missing field `name`"},
      {task, R"({})", shape + "missing field `repo`"},
      {task, R"(["a/b","x"])", "decoded"},
      {task, R"(["a/b"])", shape + "invalid length 1, expected struct NewTaskReq with 2 elements"},
      {task, R"(["a/b","x","y"])",
       syntax + "invalid length 3, expected struct NewTaskReq with 2 elements"},
      {task, R"("a/b")", shape + "invalid type: string \"a/b\", expected struct NewTaskReq"},
      {task, R"({"repo":5,"name":"x"})",
       shape + "repo: invalid type: integer `5`, expected a string"},
      {task, R"({"repo":"a","repo":"b","name":"x"})", shape + "duplicate field `repo`"},
      {task, R"({"repo":"a","x":1,"x":2,"name":"n"})", "decoded"},
      {task, "", syntax},
      {task, R"({"repo":"a/b")", syntax},
      {task, "{\"repo\":\"\xff\",\"name\":\"x\"}", syntax},
      {checkin, "{}", "decoded"},
      {checkin, "[]", "decoded"},
      {checkin, R"({"message":null})", shape + "message: invalid type: null, expected a string"},
      {paths, R"({"paths":"a.psd"})",
       shape + "paths: invalid type: string \"a.psd\", expected a sequence"},
      {paths, R"({"paths":["a",1]})",
       shape + "paths[1]: invalid type: integer `1`, expected a string"},
      {paths, R"({"paths":[]})", "decoded"},
      {add, R"({"full_name":"a/b","path":"/p","base_branch":null})", "decoded"},
      {add, R"(["a/b","/p"])", "decoded"},
      {add, R"({"full_name":"a/b","path":"/p","base_branch":"x","base_branch":"y"})",
       shape + "duplicate field `base_branch`"},
      {add, R"({"path":"/p"})", shape + "missing field `full_name`"},
  };
  for (const auto& c : cases) {
    auto got = c.run(c.body);
    // Compares only as much as the case spells out, so a bare syntax prefix matches whatever
    // detail the parser appends.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.body << "\n  got: " << got;
  }

  // Decoding keeps values as sent: surrounding spaces, an empty name, and the order and repeats of
  // paths all come through.
  auto t = std::get<NewTaskReq>(decode_json_body<NewTaskReq>(R"([" a/b ",""])"));
  EXPECT_EQ(t, (NewTaskReq{" a/b ", ""}));
  auto a = std::get<brindle::AddRepoReq>(
      decode_json_body<brindle::AddRepoReq>(R"({"full_name":"a/b","path":"/p"})"));
  EXPECT_EQ(a.base_branch, std::nullopt);
  auto p = std::get<PathsReq>(decode_json_body<PathsReq>(R"({"paths":["b","a","b"]})"));
  EXPECT_EQ(p.paths, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(RequestDecode, QueryStrings) {
  auto files = [](std::string_view q) { return decode_query<FilesQuery>(q); };
  // "%2B7" decodes to "+7", and the number parser allows a leading plus, giving 7. Empty pairs, as
  // in "&&", and unknown keys are passed over.
  EXPECT_EQ(std::get<FilesQuery>(files("q=a+b&limit=%2B7")), (FilesQuery{"a b", 7}));
  EXPECT_EQ(std::get<FilesQuery>(files("")), (FilesQuery{"", std::nullopt}));
  EXPECT_EQ(std::get<FilesQuery>(files("other=1&&q=%C3%A9")),
            (FilesQuery{"\xc3\xa9", std::nullopt}));
  // The largest 64-bit unsigned value still fits; one more is the "too large" case below.
  EXPECT_EQ(std::get<FilesQuery>(files("limit=18446744073709551615")).limit,
            18446744073709551615ull);
  struct Case {
    std::string_view query;
    std::string_view text;
  };
  // A limit that is present but empty is an error, unlike an absent one. In "limit=+" the plus has
  // already become a space, hence the invalid digit.
  const Case faults[] = {
      {"limit=", "limit: cannot parse integer from empty string"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=+", "limit: invalid digit found in string"},
      {"limit=7x", "limit: invalid digit found in string"},
      {"limit=18446744073709551616", "limit: number too large to fit in target type"},
      {"q=a&q=b", "duplicate field `q`"},
  };
  for (const auto& c : faults)
    EXPECT_EQ(rejection_of(files(c.query)),
              "400 Failed to deserialize query string: " + std::string(c.text))
        << c.query;
  EXPECT_EQ(std::get<TreeQuery>(decode_query<TreeQuery>("dir=art%2Fhero")).dir, "art/hero");
  EXPECT_EQ(rejection_of(decode_query<TreeQuery>("dir=a&dir=b")),
            "400 Failed to deserialize query string: duplicate field `dir`");
}
