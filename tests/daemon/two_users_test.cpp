// Two users, each with a brindled of their own and a clone that acts as them, on one stand-in: one
// lock, one winner, and nothing left on the server at the end.
#include "tests/daemon/service_user.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brindle::test;
using nlohmann::json;

namespace {

const std::string project = "alice/game";
const std::string hero = "art/hero.psd";

class TwoUsers : public ::testing::Test {
protected:
  explicit TwoUsers(std::uint64_t poll_interval_secs = 1) {
    use_isolated_git_home(dir_ / "home");
    // Private: anonymous git and LFS requests are refused, so each clone acts as its own user.
    stub_.create_repo(project, {{{hero, "hero"}, {"README.md", "game"}}, {"*.psd"}, true});
    ServiceConfig config{.poll_interval_secs = poll_interval_secs};
    alice_.emplace(stub_, dir_ / "alice", "alice", project, config);
    bob_.emplace(stub_, dir_ / "bob", "bob", project, config);
  }

  // Checks the task in and merges its pull request on the server; waits until the user's service
  // has closed it.
  void check_in_and_merge(ServiceUser& user, const std::string& id) {
    auto pr = user.ok("POST", "/tasks/" + id + "/checkin", R"({"message":"Paint"})")["pr_number"];
    stub_.control("POST", "/repos/alice/game/pulls/" + pr.dump() + "/merge", json::object());
    ASSERT_TRUE(eventually([&] { return user.task(id)["state"] == "Merged"; }));
  }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceUser> alice_;
  std::optional<ServiceUser> bob_;
};

TEST_F(TwoUsers, OneLockOneWinnerAndNothingLeftBehind) {
  auto for_alice = alice_->start_task("Door");
  auto for_bob = bob_->start_task("Door");

  // Both in the same second.
  auto take = [&](ServiceUser& user, const std::string& id) {
    return std::async(std::launch::async, [&user, id] {
      return json::parse(user.on_files(id, "checkout", {hero}).body);
    });
  };
  auto by_alice = take(*alice_, for_alice);
  auto by_bob = take(*bob_, for_bob);
  json answers[] = {by_alice.get(), by_bob.get()};
  bool alice_won = answers[0]["locked"] == json::array({hero});
  const std::string winner = alice_won ? "alice" : "bob";
  const json lost = json{{"locked", json::array()},
                         {"conflicts", json::array({{{"path", hero}, {"owner", winner}}})}};
  EXPECT_EQ(answers[alice_won ? 1 : 0], lost) << answers[0] << answers[1];
  EXPECT_EQ(answers[alice_won ? 0 : 1],
            json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{hero + " by " + winner});

  // A merge on the winner's side gives the lock up; then the other checks the file out.
  ServiceUser& first = alice_won ? *alice_ : *bob_;
  ServiceUser& second = alice_won ? *bob_ : *alice_;
  const std::string& first_task = alice_won ? for_alice : for_bob;
  const std::string& second_task = alice_won ? for_bob : for_alice;
  check_in_and_merge(first, first_task);
  ASSERT_TRUE(eventually([&] { return held_locks(stub_, project).empty(); }));
  EXPECT_EQ(
      second.ok("POST", "/tasks/" + second_task + "/checkout", json{{"paths", {hero}}}.dump()),
      json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));
  const std::string loser = alice_won ? "bob" : "alice";
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{hero + " by " + loser});

  check_in_and_merge(second, second_task);
  ASSERT_TRUE(eventually([&] { return held_locks(stub_, project).empty(); }));
  // And the winner's poller never touched the other's lock, nor anything after.
  EXPECT_EQ(first.task(first_task)["state"], "Merged");
}

// Without a poller between them, so the only listings are the check-outs'.
class TwoUsersRacing : public TwoUsers {
protected:
  TwoUsersRacing() : TwoUsers(3600) {}
};

// bob's listing shows the file free, alice locks it, then bob's lock fails. Before: bob got
// git-lfs's raw "already created lock" (500) instead of the conflict naming alice.
TEST_F(TwoUsersRacing, TheLoserIsToldWhoHoldsTheLock) {
  auto for_alice = alice_->start_task("Door");
  auto for_bob = bob_->start_task("Door");
  // Each service's first pass is over before the race.
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> listed_by;
    for (const auto& request : stub_.requests("GET", "/info/lfs/locks$"))
      if (request["status"] == 200)
        listed_by.insert(request["auth_user"].get<std::string>());
    return listed_by.size() == 2;
  }));

  stub_.control("POST", "/faults",
                {{"method", "GET"}, {"path", "/info/lfs/locks$"}, {"user", "bob"}, {"hold", true}});
  auto by_bob =
      std::async(std::launch::async, [&] { return bob_->on_files(for_bob, "checkout", {hero}); });
  ASSERT_TRUE(eventually([&] { return stub_.held("GET", "/info/lfs/locks$") == 1; }));
  EXPECT_EQ(alice_->ok("POST", "/tasks/" + for_alice + "/checkout", json{{"paths", {hero}}}.dump()),
            json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));
  stub_.control("DELETE", "/faults");

  auto answer = by_bob.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body),
            json::parse(R"({"locked":[],"conflicts":[{"path":"art/hero.psd","owner":"alice"}]})"));
  EXPECT_EQ(bob_->task(for_bob)["files"], json::array());
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});
}

} // namespace
