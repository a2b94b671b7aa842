// The poller against a server that stalls or refuses, with the real brindled, git-lfs and the
// stand-in: user operations and local reads go on meanwhile, and no lock stays behind.
#include "tests/daemon/event_client.hpp"
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace brindle::test;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// One repository "alice/game" on the stand-in, its working copy registered in a brindled that
// polls every second and is signed in.
class PollerAgainstServer : public ::testing::Test {
protected:
  PollerAgainstServer() {
    set_up_project(dir_, stub_,
                   {{"art/hero.psd", "hero"}, {"art/tree.psd", "tree"}, {"README.md", "game"}},
                   {.poll_interval_secs = 1});
    sign_in_with_stub(stub_, dir_ / "config");
    service_.emplace(dir_ / "config");
    auth_ = {"Authorization: Bearer " + service_->token(), "Content-Type: application/json"};
  }

  // A request that waits behind a stalled server fails the test after a while instead of
  // holding it for as long as the server stalls.
  Reply call(const std::string& method, const std::string& target,
             std::optional<std::string> body = std::nullopt) {
    return HttpConnection(service_->port())
        .exchange(request_text(method, target, auth_, body), false, 15s);
  }
  json ok(const std::string& method, const std::string& target,
          std::optional<std::string> body = std::nullopt) {
    auto reply = call(method, target, body);
    EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
    return json::parse(reply.body.empty() ? "null" : reply.body);
  }

  // A task with the paths checked out and checked in: pull request 1 is open for it.
  std::string submitted_task(const std::vector<std::string>& paths) {
    auto id =
        ok("POST", "/tasks", R"({"repo":"alice/game","name":"Door"})")["id"].get<std::string>();
    auto checkout = ok("POST", "/tasks/" + id + "/checkout", json{{"paths", paths}}.dump());
    EXPECT_EQ(checkout["locked"].size(), paths.size());
    EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkin", R"({"message":"Paint the door"})"),
              json::parse(R"({"pr_number":1})"));
    return id;
  }

  json task(const std::string& id) {
    const json tasks = ok("GET", "/tasks");
    for (const auto& t : tasks)
      if (t["id"] == id)
        return t;
    return nullptr;
  }

  std::vector<json> requests(const std::string& method, const std::string& path) {
    return stub_.requests(method, path);
  }
  std::size_t held(const std::string& method, const std::string& path) {
    return stub_.held(method, path);
  }

  std::vector<std::string> locked_paths() {
    std::vector<std::string> paths;
    const json locks = stub_.locks("alice/game");
    for (const auto& lock : locks)
      paths.push_back(lock["path"].get<std::string>() + " by " +
                      lock["owner"]["name"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceProcess> service_;
  std::vector<std::string> auth_;
};

const std::string lock_list_path = "/info/lfs/locks$";
const std::string pull_request_path = "^/api/v1/repos/alice/game/pulls/1$";

TEST_F(PollerAgainstServer, AStalledPassDelaysNoCheckOut) {
  struct Case {
    const char* what;
    std::string path;
    std::optional<int> count; // only the poller's next request, or every one
  };
  // The check-out lists the locks too: only the poller's listing is held in that case.
  const Case cases[] = {{"pull request", pull_request_path, std::nullopt},
                        {"lock listing", lock_list_path, 1}};
  std::string door = submitted_task({"art/hero.psd"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json fault = {{"method", "GET"}, {"path", c.path}, {"hang", "answer"}};
    if (c.count)
      fault["count"] = *c.count;
    stub_.control("POST", "/faults", fault);
    ASSERT_TRUE(eventually([&] { return held("GET", c.path) == 1; }));

    auto window = ok("POST", "/tasks", R"({"repo":"alice/game","name":"Window"})");
    auto id = window["id"].get<std::string>();
    EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkout", R"({"paths":["art/tree.psd"]})"),
              json::parse(R"({"locked":["art/tree.psd"],"conflicts":[]})"));
    EXPECT_EQ(task(id)["files"], json::parse(R"(["art/tree.psd"])"));
    EXPECT_EQ(task(door)["state"], "Submitted");
    // All of it while the poller was still waiting for its answer.
    EXPECT_EQ(held("GET", c.path), 1u);

    stub_.control("DELETE", "/faults");
    ASSERT_TRUE(eventually([&] { return held("GET", c.path) == 0; }));
    ok("POST", "/tasks/" + id + "/release", R"({"paths":["art/tree.psd"]})");
  }
}

TEST_F(PollerAgainstServer, LocalReadsAnswerWhileAnOperationWaitsForTheServer) {
  clone_from_stub(stub_, "alice/game", dir_ / "work" / "second");
  auto id = ok("POST", "/tasks", R"({"repo":"alice/game","name":"Door"})")["id"].get<std::string>();

  // Every lock listing hangs: the poller's, and then the check-out's, which holds the engine.
  // (The poller's comes first: a pass plans its reads in a short job, which would otherwise
  // queue behind the hung check-out.)
  stub_.control("POST", "/faults",
                {{"method", "GET"}, {"path", lock_list_path}, {"hang", "answer"}});
  ASSERT_TRUE(eventually([&] { return held("GET", lock_list_path) == 1; }));
  auto checkout = std::async(std::launch::async, [&] {
    return call("POST", "/tasks/" + id + "/checkout", R"({"paths":["art/hero.psd"]})");
  });
  ASSERT_TRUE(eventually([&] { return held("GET", lock_list_path) == 2; }));

  auto tasks = ok("GET", "/tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["id"], id);
  EXPECT_EQ(ok("GET", "/health")["user"], "alice");
  EXPECT_EQ(ok("GET", "/auth/status"), json::parse(R"({"signed_in":true,"user":"alice"})"));
  auto second = (dir_ / "work" / "second").string();
  EXPECT_EQ(ok("POST", "/repos/add", json{{"full_name", "alice/second"}, {"path", second}}.dump()),
            json::parse(R"({"full_name":"alice/second","ok":true})"));
  auto configured = ok("GET", "/repos/configured");
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[1]["full_name"], "alice/second");
  EXPECT_EQ(checkout.wait_for(0s), std::future_status::timeout);

  stub_.control("DELETE", "/faults");
  ASSERT_EQ(checkout.wait_for(30s), std::future_status::ready);
  // The added repository is registered for the requests that come after the answer.
  EXPECT_EQ(call("GET", "/repos/alice/second/branches").status, 200);
}

TEST_F(PollerAgainstServer, LocksRefusedAtTheMergeAreReleasedByALaterPass) {
  std::string door = submitted_task({"art/hero.psd", "art/tree.psd"});
  // The server refuses every unlock while the pull request is merged.
  stub_.control("POST", "/faults",
                {{"method", "POST"}, {"path", "/info/lfs/locks/[^/]+/unlock$"}, {"status", 500}});
  stub_.control("POST", "/repos/alice/game/pulls/1/merge", json::object());
  ASSERT_TRUE(eventually([&] { return task(door)["state"] == "Merged"; }));
  // The releases come after the close, as jobs of their own.
  EXPECT_TRUE(eventually([&] { return requests("POST", "/unlock$").size() >= 2; }));
  EXPECT_EQ(locked_paths(),
            (std::vector<std::string>{"art/hero.psd by alice", "art/tree.psd by alice"}));

  // Meanwhile the user checks one of them out again: the lock is theirs already, so the check-out
  // records it without taking a new one. That lock must stay.
  auto window = ok("POST", "/tasks", R"({"repo":"alice/game","name":"Window"})");
  auto id = window["id"].get<std::string>();
  EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkout", R"({"paths":["art/hero.psd"]})"),
            json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));

  stub_.control("DELETE", "/faults");
  ASSERT_TRUE(eventually(
      [&] { return locked_paths() == std::vector<std::string>{"art/hero.psd by alice"}; }));
  // Two more whole passes later it is still held.
  auto listings = requests("GET", lock_list_path).size();
  ASSERT_TRUE(eventually([&] { return requests("GET", lock_list_path).size() >= listings + 2; }));
  EXPECT_EQ(locked_paths(), std::vector<std::string>{"art/hero.psd by alice"});
  EXPECT_EQ(task(id)["files"], json::parse(R"(["art/hero.psd"])"));
}

// Fifty projects, of which one's lock listing hangs: the other projects' lock events still
// arrive while it hangs, the hung listing is never asked again beside itself, and health tells a
// project removed from the server and one whose folder was deleted.
TEST(ManyProjects, OneHangingProjectHoldsNotTheOthers) {
  TempDir dir;
  GiteaStub stub("alice");
  use_isolated_git_home(dir / "home");
  constexpr std::uint64_t period = 5;
  ServiceConfig config{.server_url = stub.base_url(), .poll_interval_secs = period};
  for (int i = 0; i < 50; ++i) {
    auto name = "alice/p" + std::to_string(i);
    stub.create_repo(name, {{{"README.md", "project " + std::to_string(i)}}, {"*.psd"}});
    auto work = dir / "work" / ("p" + std::to_string(i));
    clone_from_stub(stub, name, work);
    config.repos.emplace_back(name, work);
  }
  write_service_config(dir / "config", config);
  sign_in_with_stub(stub, dir / "config");
  const std::string hung = "/alice/p0\\.git/info/lfs/locks$";
  stub.control("POST", "/faults", {{"path", hung}, {"method", "GET"}, {"hang", "answer"}});
  // The hung listing stays hung for the whole test, however slow the machine: the waits that
  // would end it are set far beyond anything the test waits for.
  ServiceProcess service(dir / "config",
                         {{"BRINDLE_LIMITS", "server_stall_ms=3600000,child_stall_ms=3600000,"
                                             "lock_command_ms=3600000"}});
  EventClient events(service.port(), "bearer, " + service.token());
  // Fifty copies' git-lfs at once on a busy machine take minutes where an idle one takes
  // seconds. Each wait below ends as soon as what it waits for holds; the limit only keeps a
  // broken build from hanging the test.
  constexpr auto hang_guard = 300s;
  const std::vector<std::string> auth = {"Authorization: Bearer " + service.token()};
  auto health = [&](const std::string& repo) {
    auto reply = HttpConnection(service.port())
                     .exchange(request_text("GET", "/repos/" + repo + "/health", auth), false, hang_guard);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body.empty() ? "null" : reply.body);
  };

  // A pass has applied a listing of p25 once the next one asks for it again: the lock taken
  // now is news to the service.
  const std::string p25 = "/alice/p25\\.git/info/lfs/locks$";
  ASSERT_TRUE(eventually([&] { return stub.requests("GET", p25).size() >= 2; }, hang_guard));
  ASSERT_EQ(stub.held("GET", hung), 1u);
  stub.seed_lock("alice/p25", "art/a.psd", "bob");
  // The proof is the order, not a time: the healthy project's event arrives while p0's listing
  // is still hung, asked once. Passes that waited for it would never bring the event while it
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + hang_guard;
  std::string seen;
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
    auto message = events.next(1s);
    if (message.find("alice/p25") != std::string::npos)
      seen = message;
  }
  EXPECT_EQ(seen, R"({"type":"LockAcquired","repo":"alice/p25","path":"art/a.psd","owner":"bob"})");
  EXPECT_EQ(stub.requests("GET", hung).size(), 1u);
  EXPECT_EQ(stub.held("GET", hung), 1u);

  // Gone from the server; gone from the disk. Health says which, and nothing else changes for
  // the others.
  EXPECT_FALSE(health("alice/p30").contains("remote_missing"));
  EXPECT_FALSE(health("alice/p31").contains("folder_missing"));
  stub.control("DELETE", "/repos/alice/p30");
  // Deleted as a user would, while the poller's git-lfs may be writing into it: again until the
  // delete goes through. What git-lfs writes there afterwards holds no repository.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(dir / "work" / "p31", ec);
    return !ec;
  }));
  EXPECT_TRUE(
      eventually([&] { return health("alice/p30").value("remote_missing", false); }, hang_guard));
  EXPECT_EQ(health("alice/p31").value("folder_missing", false), true);
  EXPECT_FALSE(health("alice/p32").contains("remote_missing"));
  stub.control("DELETE", "/faults");
}

} // namespace
