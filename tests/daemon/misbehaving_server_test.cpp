// brindled against a Gitea server that misbehaves: what it reads from the server is capped, and
// the git children that talk to it stop once they make no progress, all with the limits the test
// gives the service through BRINDLE_LIMITS.
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brindle::test;
using nlohmann::json;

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

// Far below the 300 MB answer below. A sanitizer's shadow memory and its quarantine of freed
// blocks count in the service's peak too, and take it past the plain build's bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t peak_bound = 200u * 1024 * 1024;
#else
constexpr std::size_t peak_bound = 100u * 1024 * 1024;
#endif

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

  auto reply =
      http(service.port(), "GET", "/repos/available", {"Authorization: Bearer " + service.token()});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json::parse(reply.body)["error"],
            "request to " + stub.base_url() +
                "/api/v1/user/repos?limit=100 failed: the answer is larger than 8 MiB, the most "
                "this request takes");
  // The cap and the reading keep the whole process far below the answer's size.
  auto peak = peak_rss_bytes(service.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, peak_bound);
}

TEST(MisbehavingServer, AHungPushDuringCheckInEndsWithAnErrorAtTheStallLimit) {
  TempDir dir;
  GiteaStub stub;
  set_up_project(dir, stub, {{"art/hero.psd", "hero"}, {"README.md", "game"}});
  ServiceProcess service(dir / "config", {{"BRINDLE_LIMITS", "child_stall_ms=1000"}});
  const std::vector<std::string> auth = {"Authorization: Bearer " + service.token(),
                                         "Content-Type: application/json"};
  auto task = json::parse(
      http(service.port(), "POST", "/tasks", auth, R"({"repo":"alice/game","name":"Hero pass"})")
          .body);
  auto id = task["id"].get<std::string>();
  ASSERT_EQ(http(service.port(), "POST", "/tasks/" + id + "/checkout", auth,
                 R"({"paths":["art/hero.psd"]})")
                .status,
            200);
  write_file(dir / "work" / "game" / "art" / "hero.psd", "hero v2");
  stub.control("POST", "/faults", {{"path", "/git-receive-pack$"}, {"hang", "answer"}});

  auto started = std::chrono::steady_clock::now();
  auto reply =
      http(service.port(), "POST", "/tasks/" + id + "/checkin", auth, R"({"message":"Hero pass"})");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json::parse(reply.body)["error"],
            "git command failed: git push made no progress for 1 s and was stopped");
  EXPECT_LT(took, std::chrono::seconds(30));
}
