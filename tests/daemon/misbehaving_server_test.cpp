// brindled against a Gitea server that misbehaves: what it reads from the server is capped, and
// the git children that talk to it stop once they make no progress, all with the limits the test
// gives the service through BRINDLE_LIMITS. Which limit ended a request shows in its error; how
// long it took would also count how slowly a busy machine runs every step before it.
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <fstream>
#include <stdexcept>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brindle::test;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// The most memory the process has held at once, from /proc.
std::size_t peak_rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:"))
      return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Far below the 300 MB answer below. The growth of the peak is measured, not the peak itself: a
// sanitizer's shadow memory is most of a sanitized process's size before it reads anything.
constexpr std::size_t growth_bound = 100u * 1024 * 1024;

} // namespace

TEST(MisbehavingServer, AHugeAnswerEndsWithAnErrorAndMemoryStaysBounded) {
  TempDir dir;
  GiteaStub stub;
  ServiceConfig config;
  config.server_url = stub.base_url();
  write_service_config(dir / "config", config);
  sign_in_with_stub(stub, dir / "config");
  // 300 MB of repositories, never ending JSON, with no length announced.
  constexpr std::size_t answer_bytes = 300'000'000;
  stub.control("POST", "/faults",
               {{"path", "^/api/v1/user/repos$"}, {"huge", {{"bytes", answer_bytes}}}});
  ServiceProcess service(dir / "config");
  auto peak_before = peak_rss_bytes(service.pid());
  ASSERT_GT(peak_before, 0u);

  auto reply =
      http(service.port(), "GET", "/repos/available", {"Authorization: Bearer " + service.token()});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json::parse(reply.body)["error"],
            "request to " + stub.base_url() +
                "/api/v1/user/repos?limit=100 failed: the answer is larger than 8 MiB, the most "
                "this request takes");
  // The cap and the reading keep the whole process far below the answer's size.
  auto peak = peak_rss_bytes(service.pid());
  EXPECT_LT(peak - peak_before, growth_bound) << "peak before the request " << peak_before;
}

namespace {

// The service on alice/game with one task, each test's own: with `limits` in BRINDLE_LIMITS.
struct ServiceWithTask {
  explicit ServiceWithTask(const std::string& limits) {
    work = set_up_project(dir, stub, {{"art/hero.psd", "hero"}, {"README.md", "game"}});
    service.emplace(dir / "config",
                    std::vector<std::pair<std::string, std::string>>{{"BRINDLE_LIMITS", limits}});
    auth = {"Authorization: Bearer " + service->token(), "Content-Type: application/json"};
    auto started = call("POST", "/tasks", R"({"repo":"alice/game","name":"Hero pass"})");
    if (started.status != 200)
      throw std::runtime_error("the task start answered " + std::to_string(started.status) +
                               ": " + started.body + "\nbrindled wrote:\n" + service->console());
    id = json::parse(started.body)["id"];
  }

  Reply call(const std::string& method, const std::string& target,
             const std::optional<std::string>& body = std::nullopt) {
    return http(service->port(), method, target, auth, body);
  }

  TempDir dir;
  GiteaStub stub;
  std::filesystem::path work;
  std::optional<ServiceProcess> service;
  std::vector<std::string> auth;
  std::string id;
};

} // namespace

// A push the server takes and never answers: git's HTTP helper waits, waking up many times a
// second. Its own low-speed limit ends it after the server stall limit; the stall watch ends it
// after the child stall limit, whichever is shorter.
TEST(MisbehavingServer, AHungPushDuringCheckInEndsWithAnError) {
  struct Case {
    const char* limits;
    const char* error;
  };
  for (auto [limits, error] : {
           Case{"child_stall_ms=3000",
                "git command failed: git push made no progress for 3 s and was stopped"},
           Case{"server_stall_ms=1000,child_stall_ms=60000", "Operation too slow"},
       }) {
    ServiceWithTask s(limits);
    ASSERT_EQ(
        s.call("POST", "/tasks/" + s.id + "/checkout", R"({"paths":["art/hero.psd"]})").status,
        200);
    write_file(s.work / "art" / "hero.psd", "hero v2");
    s.stub.control("POST", "/faults", {{"path", "/git-receive-pack$"}, {"hang", "answer"}});

    auto reply = s.call("POST", "/tasks/" + s.id + "/checkin", R"({"message":"Hero pass"})");
    EXPECT_EQ(reply.status, 500) << limits;
    EXPECT_THAT(json::parse(reply.body)["error"].get<std::string>(), HasSubstr(error)) << limits;
  }
}

// A lock request that is never answered ends at git-lfs's own activity limit (the server stall
// limit); one whose answer keeps trickling in ends at the lock commands' deadline. Neither is
// left holding the engine.
TEST(MisbehavingServer, ACheckOutWhoseLockRequestNeverFinishesEndsWithAnError) {
  struct Case {
    const char* limits;
    json fault;
    const char* error;
  };
  const json never_answered = {
      {"path", "/info/lfs/locks$"}, {"method", "POST"}, {"hang", "answer"}};
  // A made-up answer, so the server takes no lock: one byte every 0.5 s, most of a minute for the whole.
  // The deadline is long enough that the lock listing before it meets it only on a machine far
  // slower than any that runs the suite.
  const json trickling = {{"path", "/info/lfs/locks$"},
                          {"method", "POST"},
                          {"status", 201},
                          {"body",
                           {{"lock",
                             {{"id", "1"},
                              {"path", "art/hero.psd"},
                              {"locked_at", "2025-01-05T14:03:07Z"},
                              {"owner", {{"name", "alice"}}}}}}},
                          {"trickle", {{"interval_ms", 500}, {"bytes", 1}}}};
  for (const auto& [limits, fault, error] : {
           Case{"server_stall_ms=1000", never_answered, "i/o timeout"},
           Case{"lock_command_ms=10000", trickling,
                "git-lfs command failed: git lfs lock did not finish within 10 s and was "
                "stopped"},
       }) {
    ServiceWithTask s(limits);
    s.stub.control("POST", "/faults", fault);
    auto reply = s.call("POST", "/tasks/" + s.id + "/checkout", R"({"paths":["art/hero.psd"]})");
    EXPECT_EQ(reply.status, 500) << limits;
    EXPECT_THAT(json::parse(reply.body)["error"].get<std::string>(), HasSubstr(error)) << limits;
    EXPECT_EQ(s.call("GET", "/repos/alice/game/health").status, 200) << limits;
  }
}

// The server refuses the credentials that the user's credential helper keeps offering: git-lfs
// asks again after each refusal and would retry for ever, moving data all the while.
TEST(MisbehavingServer, ACheckOutWithRefusedCredentialsEndsWithAnErrorAndFreesTheEngine) {
  ServiceWithTask s("child_stall_ms=60000");
  git(s.work, {"config", "credential.helper",
               "!f() { test \"$1\" = get && printf 'username=alice\\npassword=stale\\n'; }; f"});
  s.stub.control(
      "POST", "/faults",
      {{"path", "/info/lfs/"}, {"status", 401}, {"body", {{"message", "Unauthorized"}}}});
  s.stub.control("DELETE", "/log");

  auto reply = s.call("POST", "/tasks/" + s.id + "/checkout", R"({"paths":["art/hero.psd"]})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json::parse(reply.body)["error"],
            "git-lfs command failed: git lfs locks was stopped: the server refused the credentials "
            "git offered 3 times; check the ones your git credential helper keeps for the server");
  // A handful of requests, not hundreds.
  EXPECT_LE(s.stub.control("GET", "/log")["requests"].size(), 10u);
  EXPECT_EQ(s.call("GET", "/repos/alice/game/health").status, 200);
}
