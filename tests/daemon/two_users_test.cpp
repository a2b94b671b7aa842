// Two users, each with a brindled of their own and a clone that acts as them, on one stand-in: one
// lock, one winner, and nothing left on the server at the end.
#include "tests/daemon/service_user.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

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

std::size_t lines_with(const std::filesystem::path& log, const std::vector<std::string>& words) {
  std::size_t n = 0;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);)
    if (std::ranges::all_of(words,
                            [&](const auto& w) { return line.find(w) != std::string::npos; }))
      ++n;
  return n;
}

// One user on two PCs: the desktop's and the laptop's services, each with a clone acting as alice.
class OneUserTwoPCs : public TwoUsers {
protected:
  OneUserTwoPCs() {
    laptop_.emplace(stub_, dir_ / "laptop", "alice", project,
                    ServiceConfig{.poll_interval_secs = 1});
  }
  std::filesystem::path log_of(ServiceUser& user) {
    return user.config_home() / "brindle" / "brindled.log";
  }
  std::optional<ServiceUser> laptop_;
};

// Both PCs' tasks list the file; the desktop's merges and gives its lock up. Before: the laptop
// only got a LockReleased toast, bob took the file, and the laptop's check-in was refused.
TEST_F(OneUserTwoPCs, ALockTheOtherPCGaveUpIsTakenAgainForTheOpenTask) {
  auto on_desktop = alice_->start_task("Door");
  auto on_laptop = laptop_->start_task("Door on the road");
  EXPECT_EQ(
      alice_->ok("POST", "/tasks/" + on_desktop + "/checkout", json{{"paths", {hero}}}.dump()),
      json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));
  EXPECT_EQ(
      laptop_->ok("POST", "/tasks/" + on_laptop + "/checkout", json{{"paths", {hero}}}.dump()),
      json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));
  EXPECT_EQ(lines_with(log_of(*laptop_), {"WARN", "already yours but no task on this PC", hero}),
            1u);
  const auto first_lock = stub_.locks(project).at(0)["id"];

  check_in_and_merge(*alice_, on_desktop);
  // Given up by the desktop, taken again by the laptop: a new lock, alice's.
  ASSERT_TRUE(eventually([&] {
    auto locks = stub_.locks(project);
    return locks.size() == 1 && locks[0]["id"] != first_lock &&
           locks[0]["owner"]["name"] == "alice";
  }));
  ASSERT_TRUE(eventually([&] {
    return lines_with(log_of(*laptop_), {"INFO", "taken again for the task", hero}) == 1;
  }));
  EXPECT_EQ(laptop_->task(on_laptop)["file_locks"], json({{hero, "alice"}}));

  auto for_bob = bob_->start_task("Door");
  EXPECT_EQ(json::parse(bob_->on_files(for_bob, "checkout", {hero}).body),
            json::parse(R"({"locked":[],"conflicts":[{"path":"art/hero.psd","owner":"alice"}]})"));
  check_in_and_merge(*laptop_, on_laptop);
  ASSERT_TRUE(eventually([&] { return held_locks(stub_, project).empty(); }));
}

// The laptop's service was down meanwhile (ended by kill -9 in the middle of a release, say):
// one file of its task is free now, bob took the other. Before: the task listed both, locked
// neither, and nothing told the user.
TEST_F(OneUserTwoPCs, AtStartAFreeFileIsLockedAgainAndOneTakenIsReportedWithItsHolder) {
  auto id = laptop_->start_task("Door on the road");
  EXPECT_EQ(laptop_->ok("POST", "/tasks/" + id + "/checkout",
                        json{{"paths", {hero, "README.md"}}}.dump()),
            json::parse(R"({"locked":["art/hero.psd","README.md"],"conflicts":[]})"));
  ASSERT_TRUE(eventually([&] {
    return laptop_->task(id)["file_locks"] == json({{hero, "alice"}, {"README.md", "alice"}});
  }));
  // Down, its locks given up elsewhere; bob takes README.md.
  laptop_->stop();
  for (const auto& lock : stub_.locks(project))
    stub_.control("DELETE", "/repos/alice/game/locks/" + lock["id"].get<std::string>());
  stub_.seed_lock(project, "README.md", "bob");
  laptop_->start();

  ASSERT_TRUE(eventually([&] {
    return held_locks(stub_, project) ==
           std::vector<std::string>{"README.md by bob", "art/hero.psd by alice"};
  }));
  ASSERT_TRUE(eventually([&] {
    return laptop_->task(id)["file_locks"] == json({{hero, "alice"}, {"README.md", "bob"}});
  }));
  ASSERT_TRUE(eventually([&] {
    return lines_with(log_of(*laptop_), {"WARN", "locked by somebody else", "Door on the road",
                                         "README.md", "bob"}) == 1;
  }));
  // Told once, not every pass.
  auto listings = stub_.requests("GET", "/info/lfs/locks$").size();
  ASSERT_TRUE(
      eventually([&] { return stub_.requests("GET", "/info/lfs/locks$").size() >= listings + 3; }));
  EXPECT_EQ(lines_with(log_of(*laptop_), {"WARN", "locked by somebody else", "README.md"}), 1u);
  EXPECT_EQ(lines_with(log_of(*laptop_), {"INFO", "taken again for the task", hero}), 1u);
  EXPECT_EQ(laptop_->task(id)["files"], json::array({"README.md", hero}));
}

} // namespace
