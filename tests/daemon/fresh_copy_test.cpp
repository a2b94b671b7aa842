// The file a user checks out is the server's latest, and a lock is given up only when the server
// no longer holds it: through the real brindled, git, git-lfs and the stand-in, with a team
// working on the same project and a server that pages, answers errors or hangs.
#include "tests/daemon/service_user.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brindle::test;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

const std::string project = "alice/game";
const std::string hero = "art/hero.psd";
const std::string tree = "art/tree.psd";

// alice and bob, each with a brindled and a clone of their own, on one stand-in.
class Team : public ::testing::Test {
protected:
  Team() {
    use_isolated_git_home(dir_ / "home");
    stub_.create_repo(project,
                      {{{hero, "hero"}, {tree, "tree"}, {"README.md", "game"}}, {"*.psd"}, true});
    ServiceConfig config{.poll_interval_secs = 1};
    alice_.emplace(stub_, dir_ / "alice", "alice", project, config);
    bob_.emplace(stub_, dir_ / "bob", "bob", project, config);
  }

  // bob changes `path` to `text` in a task of his, checks it in, and the pull request is merged.
  void bob_changes(const std::string& path, const std::string& text) {
    auto id = bob_->start_task("Bob " + path);
    ASSERT_EQ(bob_->on_files(id, "checkout", {path}).status, 200);
    write_file(bob_->work() / path, text);
    auto pr = bob_->ok("POST", "/tasks/" + id + "/checkin", R"({"message":"bob"})")["pr_number"];
    stub_.control("POST", "/repos/alice/game/pulls/" + pr.dump() + "/merge", json::object());
    ASSERT_TRUE(eventually([&] { return bob_->task(id)["state"] == "Merged"; }));
    ASSERT_TRUE(eventually([&] {
      auto held = held_locks(stub_, project);
      return std::ranges::find(held, path + " by bob") == held.end();
    }));
  }

  std::string alice_has(const std::string& path) { return read_file(alice_->work() / path); }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceUser> alice_;
  std::optional<ServiceUser> bob_;
};

// Before: a task branched from the copy's stale base, check-out answered `locked` on the old
// binary, health said `behind: 0`, and the pull request met a conflict on the binary.
TEST_F(Team, ATaskAndACheckOutStartFromTheServersLatestFiles) {
  // A task started before bob's merge: check-out brings the server's version with the lock.
  auto early = alice_->start_task("Early");
  bob_changes(hero, "hero, by bob");
  EXPECT_EQ(alice_has(hero), "hero");
  EXPECT_EQ(json::parse(alice_->on_files(early, "checkout", {hero}).body),
            json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));
  EXPECT_EQ(alice_has(hero), "hero, by bob");

  // Where the copy has changes of its own to a file the server has newer, nothing is locked and
  // nothing of the user's is touched.
  write_file(alice_->work() / tree, "tree, alice's unsaved idea");
  bob_changes(tree, "tree, by bob");
  auto refused = alice_->on_files(early, "checkout", {tree});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("'art/tree.psd'"));
  EXPECT_THAT(refused.body, HasSubstr("nothing was checked out"));
  EXPECT_EQ(alice_has(tree), "tree, alice's unsaved idea");
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});

  // A new task starts from the server's base: every file as the team has it now.
  git(alice_->work(), {"checkout", "--", tree});
  ASSERT_EQ(alice_->on_files(early, "release", {hero}).status, 200);
  auto next = alice_->start_task("Next");
  EXPECT_EQ(alice_has(tree), "tree, by bob");
  auto health = alice_->ok("GET", "/repos/alice/game/health");
  EXPECT_EQ(health["behind"], 0);
  EXPECT_EQ(health["server_unreachable"], nullptr);

  // Checked in and merged from there, without a conflict.
  ASSERT_EQ(alice_->on_files(next, "checkout", {tree}).status, 200);
  write_file(alice_->work() / tree, "tree, by alice after bob");
  auto pr = alice_->ok("POST", "/tasks/" + next + "/checkin", R"({"message":"a"})")["pr_number"];
  stub_.control("POST", "/repos/alice/game/pulls/" + pr.dump() + "/merge", json::object());
  ASSERT_TRUE(eventually([&] { return alice_->task(next)["state"] == "Merged"; }));
}

// Before: a second task could check out a file still in review (on the copy's old version), and
// then release it: the server had no lock while the pull request still changed the file.
TEST_F(Team, AFileInReviewIsNotCheckedOutAgain) {
  auto review = alice_->start_task("Review");
  ASSERT_EQ(alice_->on_files(review, "checkout", {hero}).status, 200);
  write_file(alice_->work() / hero, "hero, in review");
  ASSERT_EQ(alice_->ok("POST", "/tasks/" + review + "/checkin", R"({"message":"r"})")["pr_number"],
            1);

  auto next = alice_->start_task("Next");
  auto refused = alice_->on_files(next, "checkout", {tree, hero});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_THAT(refused.body,
              HasSubstr("'art/hero.psd' is checked out in the task \u201cReview\u201d, "
                        "which is submitted"));
  EXPECT_EQ(alice_->task(next)["files"], json::array());
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});
}

// Before: release of a changed file answered 500 (git-lfs refuses an unforced unlock), and a file
// added in the task could be neither reverted nor released.
TEST_F(Team, ReleaseLeavesTheChangesAndRevertRemovesANewFile) {
  auto id = alice_->start_task("Door");
  const std::string added = "art/door.psd";
  write_file(alice_->work() / added, "a new door");
  ASSERT_EQ(alice_->on_files(id, "checkout", {hero, added}).status, 200);
  write_file(alice_->work() / hero, "hero, half painted");

  auto released = alice_->on_files(id, "release", {hero});
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(alice_has(hero), "hero, half painted");
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/door.psd by alice"});

  auto reverted = alice_->on_files(id, "revert", {added});
  EXPECT_EQ(reverted.status, 200) << reverted.body;
  EXPECT_FALSE(std::filesystem::exists(alice_->work() / added));
  EXPECT_TRUE(held_locks(stub_, project).empty());
  EXPECT_EQ(alice_->task(id)["files"], json::array());

  // Another person's lock is never forced: bob has taken hero since; alice's release of it (it
  // is hers no more) leaves his lock.
  auto bobs = bob_->start_task("Bob's");
  ASSERT_EQ(bob_->on_files(bobs, "checkout", {hero}).status, 200);
  EXPECT_EQ(alice_->on_files(id, "release", {hero}).status, 200);
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by bob"});
}

// alice's service alone, with a long poll interval: no pass lists the locks during the test.
class PagedServer : public ::testing::Test {
protected:
  PagedServer() {
    use_isolated_git_home(dir_ / "home");
    stub_.create_repo(project, {{{hero, "hero"}, {"README.md", "game"}}, {"*.psd"}});
    alice_.emplace(stub_, dir_ / "alice", "alice", project, ServiceConfig{});
  }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceUser> alice_;
};

// 50 locks of bob's come first, alice's is the first of the listing's second page; bob gives one
// up while a listing is between pages, so hers moves onto the page already read. Before: release
// and revert answered ok ("the lock is no longer held") and the lock stayed.
TEST_F(PagedServer, AListingThatShiftsBetweenPagesNeverTurnsIntoAFalseOk) {
  stub_.control("POST", "/repos/alice/game/lock_paging", {{"page_size", 20}});
  auto id = alice_->start_task("Door");
  for (const std::string action : {"release", "revert"}) {
    SCOPED_TRACE(action);
    // 20 of bob's first: alice's lock is the first of the second page.
    for (int n = 0; stub_.locks(project).size() < 20; ++n)
      stub_.seed_lock(project, fmt::format("bob/{}-{}.psd", action, n), "bob");
    ASSERT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
    // git-lfs follows the pages: the whole listing.
    ASSERT_EQ(alice_->ok("GET", "/repos/alice/game/locks").size(), 21u);
    auto drop_between_pages = [&] {
      stub_.control(
          "POST", "/repos/alice/game/lock_paging",
          {{"page_size", 20},
           {"drop_after_first_page", stub_.locks(project)[0]["path"].get<std::string>()}});
    };
    // A listing read across the shift misses alice's lock, which the server still holds.
    drop_between_pages();
    auto shifted = alice_->ok("GET", "/repos/alice/game/locks");
    EXPECT_EQ(shifted.size(), 20u);
    for (const auto& lock : shifted)
      EXPECT_NE(lock["path"], hero);
    drop_between_pages();

    auto answer = alice_->on_files(id, action, {hero});
    EXPECT_EQ(answer.status, 200) << answer.body;
    for (const auto& lock : held_locks(stub_, project))
      EXPECT_THAT(lock, ::testing::Not(HasSubstr("by alice")));
    EXPECT_EQ(alice_->task(id)["files"], json::array());
    stub_.control("POST", "/repos/alice/game/lock_paging", {{"page_size", 20}});
  }
}

// The server away or silent: a task still starts, from what the copy has, and says so; health
// answers from the copy and what the last contact said. The base branch gone: refused as check-in
// refuses it, and health names the server's default branch.
TEST(ServerAway, ATaskStartsFromTheCopyAndHealthSaysWhy) {
  TempDir dir;
  GiteaStub stub;
  use_isolated_git_home(dir / "home");
  stub.create_repo(project, {{{hero, "hero"}, {"README.md", "game"}}, {"*.psd"}});
  ServiceUser alice(stub, dir / "alice", "alice", project, ServiceConfig{});
  // The same profile, with stall limits a test can wait out.
  alice.restart({{"BRINDLE_LIMITS", "server_stall_ms=1000,child_stall_ms=2000"}});

  // The server's git and its lock listing alike: a listing that got through would tell health
  // the server is back.
  const std::string away = "/info/(refs|lfs/locks)";
  struct Case {
    const char* name;
    json fault;
    ::testing::Matcher<std::string> detail;
  };
  const Case cases[] = {
      {"answers errors", {{"path", away}, {"status", 503}}, HasSubstr("503")},
      {"never answers",
       {{"path", away}, {"hang", "answer"}},
       ::testing::AnyOf(HasSubstr("too slow"), HasSubstr("no progress"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.control("POST", "/faults", c.fault);
    auto started = alice.call("POST", "/tasks", R"({"repo":"alice/game","name":"Offline"})");
    ASSERT_EQ(started.status, 200) << started.body;
    // Nothing of health waits on the server, which still does not answer.
    auto health = alice.ok("GET", "/repos/alice/game/health");
    ASSERT_TRUE(health["server_unreachable"].is_object()) << health.dump();
    EXPECT_EQ(health["server_unreachable"]["server"], stub.clone_url(project));
    EXPECT_THAT(health["server_unreachable"]["detail"].get<std::string>(), c.detail);
    EXPECT_EQ(health["branch"], json::parse(started.body)["branch"]);
    stub.control("DELETE", "/faults");
    // The next start fetches again, and health forgets the failure.
    auto back = alice.call("POST", "/tasks", R"({"repo":"alice/game","name":"Back"})");
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(alice.ok("GET", "/repos/alice/game/health")["server_unreachable"], nullptr);
  }

  stub.control("POST", "/repos/alice/game/branches/rename", {{"from", "main"}, {"to", "trunk"}});
  auto refused = alice.call("POST", "/tasks", R"({"repo":"alice/game","name":"Gone"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("the base branch 'main' of alice/game is not on the server. "
                                      "Nothing was changed."));
  EXPECT_EQ(alice.ok("GET", "/repos/alice/game/health")["base_missing"],
            json::parse(R"({"branch":"main","server_default_branch":"trunk"})"));
}

// A task start that waits on a server that takes the fetch and never answers holds the engine;
// health, asked meanwhile, is read beside it and answers at once. Once the poller reaches the
// server again, health no longer says it cannot be reached.
TEST(ServerAway, HealthAnswersWhileATaskStartWaitsOnASilentServer) {
  TempDir dir;
  GiteaStub stub;
  use_isolated_git_home(dir / "home");
  stub.create_repo(project, {{{hero, "hero"}, {"README.md", "game"}}, {"*.psd"}});
  ServiceConfig config;
  config.poll_interval_secs = 1;
  ServiceUser alice(stub, dir / "alice", "alice", project, config);
  // Stall limits far beyond the test: only the released fault below ends the start's wait.
  alice.restart({{"BRINDLE_LIMITS", "server_stall_ms=600000,child_stall_ms=600000"}});
  const std::string refs = "/alice/game.git/info/refs$";
  stub.control("POST", "/faults", {{"path", refs}, {"hang", "answer"}});

  auto start = std::async(std::launch::async, [&] {
    return alice.call("POST", "/tasks", R"({"repo":"alice/game","name":"Silent"})");
  });
  ASSERT_TRUE(eventually([&] { return stub.held("GET", refs) > 0; }));
  auto health = alice.call("GET", "/repos/alice/game/health");
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the start ended before health answered: nothing was shown";
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(json::parse(health.body)["branch"], "main");

  stub.control("DELETE", "/faults");
  auto started = start.get();
  EXPECT_EQ(started.status, 200) << started.body;
  // The start could not reach the server; the poller's listings reach it, and health says so.
  EXPECT_TRUE(eventually([&] {
    return alice.ok("GET", "/repos/alice/game/health")["server_unreachable"].is_null();
  }));
}

} // namespace
