// The lock promise through the real brindled, git, git-lfs and the stand-in: a lock is never
// dropped, leaked or reported released when it is not, at the edges where it once was.
#include "tests/daemon/event_client.hpp"
#include "tests/daemon/service_user.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brindle::test;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

const std::string project = "alice/game";
const std::string lock_listing = "/info/lfs/locks$";
const std::string hero = "art/hero.psd";

// alice's brindled over alice/game, polling every second.
class LockPromise : public ::testing::Test {
protected:
  explicit LockPromise(const std::string& user = "alice") {
    use_isolated_git_home(dir_ / "home");
    stub_.create_repo(project, {{{hero, "hero"},
                                 {"art/tree.psd", "tree"},
                                 {"Art/v1..2/x.psd", "x"},
                                 {"README.md", "game"}},
                                {"*.psd"}});
    alice_.emplace(stub_, dir_ / "alice", user, project, ServiceConfig{.poll_interval_secs = 1});
  }

  // A task holding `paths`, checked in: pull request 1 is open for it.
  std::string submitted_task(const std::vector<std::string>& paths) {
    auto id = alice_->start_task("Door");
    EXPECT_EQ(alice_->on_files(id, "checkout", paths).status, 200);
    EXPECT_EQ(alice_->ok("POST", "/tasks/" + id + "/checkin", R"({"message":"Paint the door"})"),
              json::parse(R"({"pr_number":1})"));
    return id;
  }

  // Waits until the service has listed the locks `n` more times: with nothing else asking, those
  // are the poller's passes, and all but the last have ended.
  void wait_for_listings(std::size_t n) {
    auto before = stub_.requests("GET", lock_listing).size();
    ASSERT_TRUE(
        eventually([&] { return stub_.requests("GET", lock_listing).size() >= before + n; }));
  }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceUser> alice_;
};

// Before: after the merge had released it, the next pass gave up the lock the user took again on
// the same file (by hand, or for a task on a second PC), silently.
TEST_F(LockPromise, ALockTakenAgainAfterTheMergeStays) {
  auto id = submitted_task({hero});
  stub_.control("POST", "/repos/alice/game/pulls/1/merge", json::object());
  ASSERT_TRUE(eventually([&] { return alice_->task(id)["state"] == "Merged"; }));
  ASSERT_TRUE(eventually([&] { return held_locks(stub_, project).empty(); }));

  git(alice_->work(), {"lfs", "lock", hero});
  wait_for_listings(3);
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});
}

// git-lfs's `locks --json` reads each of these answers as "no locks". Before: a release answered
// ok, dropped the path and left the lock; the poller announced every lock released (and acquired
// again after); the lock browser was empty.
TEST_F(LockPromise, AListingTheServerDidNotAnswerProperlyChangesNothing) {
  stub_.seed_lock(project, "art/tree.psd", "bob");
  auto id = alice_->start_task("Door");
  ASSERT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
  EventClient events(alice_->service().port(), "bearer, " + alice_->service().token());
  // A whole pass after the check-out, then nothing more to tell.
  wait_for_listings(2);
  for (int drained = 0; drained < 10 && !events.next(std::chrono::seconds(2)).empty(); ++drained) {
  }

  const std::string html = "<!DOCTYPE html><html><body>Sign in</body></html>";
  const std::pair<const char*, json> cases[] = {
      {"500", {{"status", 500}}},
      {"503 without a body", {{"status", 503}, {"body", ""}}},
      {"403", {{"status", 403}, {"body", {{"message", "forbidden"}}}}},
      {"404", {{"status", 404}, {"body", {{"message", "not found"}}}}},
      {"a login page", {{"status", 200}, {"body", html}, {"content_type", "text/html"}}},
  };
  for (const auto& [what, answer] : cases) {
    SCOPED_TRACE(what);
    json fault = answer;
    fault["path"] = lock_listing;
    fault["method"] = "GET";
    stub_.control("POST", "/faults", fault);
    for (const auto& action : {"release", "revert"}) {
      auto refused = alice_->on_files(id, action, {hero});
      EXPECT_EQ(refused.status, 500) << action;
      EXPECT_THAT(refused.body, HasSubstr("Error while retrieving locks")) << action;
    }
    auto browsed = alice_->call("GET", "/repos/alice/game/locks");
    EXPECT_EQ(browsed.status, 500) << browsed.body;
    auto taken = alice_->on_files(id, "checkout", {"art/tree.psd"});
    EXPECT_EQ(taken.status, 500) << taken.body;
    wait_for_listings(2); // the poller's, failing too
    stub_.control("DELETE", "/faults");
  }

  wait_for_listings(2);
  EXPECT_EQ(events.next(std::chrono::seconds(2)), "");
  EXPECT_EQ(alice_->task(id)["files"], json::array({hero}));
  EXPECT_EQ(held_locks(stub_, project),
            (std::vector<std::string>{"art/hero.psd by alice", "art/tree.psd by bob"}));
  EXPECT_EQ(alice_->ok("GET", "/repos/alice/game/locks").size(), 2u);
}

// An older build recorded paths unchecked. Before: "./y.psd" could never be released (400
// invalid path), so the task held its lock and blocked every new task in the repository.
TEST_F(LockPromise, APathAnOlderBuildRecordedIsReleased) {
  auto id = alice_->start_task("Old");
  auto tasks_json = alice_->service().state_dir() / "tasks.json";
  auto text = read_file(tasks_json);
  text.replace(text.find("\"files\": []"), 11, "\"files\": [\n        \"./y.psd\"\n      ]");
  write_file(tasks_json, text);
  stub_.seed_lock(project, "y.psd", "alice");
  alice_->restart();
  ASSERT_EQ(alice_->task(id)["files"], json::array({"./y.psd"}));
  EXPECT_EQ(alice_->call("POST", "/tasks", R"({"repo":"alice/game","name":"New"})").status, 400);

  auto released = alice_->on_files(id, "release", {"./y.psd"});
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_TRUE(held_locks(stub_, project).empty());
  EXPECT_EQ(alice_->task(id)["files"], json::array());
  EXPECT_EQ(alice_->call("POST", "/tasks", R"({"repo":"alice/game","name":"New"})").status, 200);

  // A folder with ".." inside its name is an ordinary folder.
  EXPECT_EQ(alice_->ok("GET", "/repos/alice/game/tree?dir=Art/v1..2"),
            json::parse(R"([{"name":"x.psd","path":"Art/v1..2/x.psd","is_dir":false}])"));
}

// Before: the check-out took the lock and added the file to the finished task; the poller then
// gave the lock up while the task still listed the file.
TEST_F(LockPromise, CheckoutIntoAFinishedTaskIsRefused) {
  auto id = submitted_task({hero});
  auto refuse = [&](const std::string& state) {
    auto refused = alice_->on_files(id, "checkout", {"art/tree.psd"});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json::parse(refused.body)["error"],
              "The task \u201cDoor\u201d is " + state +
                  ": files can be checked out only for an active task. Start a new task for them.");
    EXPECT_EQ(alice_->task(id)["files"], json::array({hero}));
  };
  refuse("Submitted");
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});
  stub_.control("POST", "/repos/alice/game/pulls/1/merge", json::object());
  ASSERT_TRUE(eventually([&] { return alice_->task(id)["state"] == "Merged"; }));
  refuse("Merged");
  ASSERT_TRUE(eventually([&] { return held_locks(stub_, project).empty(); }));
}

// tasks.json cannot be written (here a folder stands in its place, which stops root too). Before:
// the check-out took the lock, answered 500 "Permission denied", and GET /tasks listed the file
// that tasks.json did not; after a restart the lock had no owner.
TEST_F(LockPromise, ACheckOutThatCannotBeSavedGivesBackItsLock) {
  auto id = alice_->start_task("Door");
  auto tasks_json = alice_->service().state_dir() / "tasks.json";
  auto saved = read_file(tasks_json);
  std::filesystem::remove(tasks_json);
  std::filesystem::create_directories(tasks_json / "in-the-way");

  auto refused = alice_->on_files(id, "checkout", {hero});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "could not save " + tasks_json.string() +
                ": Is a directory (os error 21). The locks just taken were given back: nothing "
                "was checked out.");
  EXPECT_EQ(alice_->task(id)["files"], json::array());
  EXPECT_TRUE(held_locks(stub_, project).empty());

  std::filesystem::remove_all(tasks_json);
  write_file(tasks_json, saved);
  alice_->restart();
  EXPECT_EQ(alice_->task(id)["files"], json::array());
  EXPECT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});
}

// Before: the task stayed Submitted with no way to give its files up from the page; the locks
// stayed until someone ran `git lfs unlock` by hand.
TEST_F(LockPromise, APullRequestClosedWithoutMergingIsMarkedAndItsFilesCanBeGivenUp) {
  auto id = submitted_task({hero, "art/tree.psd"});
  ASSERT_TRUE(eventually([&] { return alice_->task(id).contains("file_locks"); }));
  EXPECT_FALSE(alice_->task(id).contains("pr_closed"));

  stub_.control("POST", "/repos/alice/game/pulls/1/close", json::object());
  ASSERT_TRUE(eventually([&] { return alice_->task(id).value("pr_closed", false); }));
  auto task = alice_->task(id);
  EXPECT_EQ(task["state"], "Submitted");
  EXPECT_EQ(task["pr_number"], 1);
  EXPECT_EQ(task["file_locks"], json({{hero, "alice"}, {"art/tree.psd", "alice"}}));
  // Nothing gives the locks up but the user.
  wait_for_listings(2);
  EXPECT_EQ(held_locks(stub_, project),
            (std::vector<std::string>{"art/hero.psd by alice", "art/tree.psd by alice"}));

  EXPECT_EQ(alice_->on_files(id, "release", {hero}).status, 200);
  EXPECT_EQ(alice_->on_files(id, "revert", {"art/tree.psd"}).status, 200);
  EXPECT_TRUE(held_locks(stub_, project).empty());
  EXPECT_EQ(alice_->task(id)["files"], json::array());
  EXPECT_EQ(alice_->task(id)["state"], "Submitted");
}

// A listing served in pages misses a lock that moved onto a page already read. Before: the merge
// seen in that pass gave up nothing (locks_to_release=0) and the lock stayed for ever, and the
// lock missing from the listing was announced released.
TEST_F(LockPromise, ALockMissingFromOneListingIsNeitherReleasedNorKept) {
  stub_.seed_lock(project, "art/tree.psd", "bob");
  auto id = submitted_task({hero});
  EventClient events(alice_->service().port(), "bearer, " + alice_->service().token());
  wait_for_listings(2);
  for (int drained = 0; drained < 10 && !events.next(std::chrono::seconds(2)).empty(); ++drained) {
  }

  // Every whole listing from now on misses both locks; a question about the path finds them.
  stub_.control("POST", "/repos/alice/game/locks/missed", {{"path", hero}});
  stub_.control("POST", "/repos/alice/game/locks/missed", {{"path", "art/tree.psd"}});
  stub_.control("POST", "/repos/alice/game/pulls/1/merge", json::object());
  ASSERT_TRUE(eventually([&] { return alice_->task(id)["state"] == "Merged"; }));
  ASSERT_TRUE(eventually([&] {
    return held_locks(stub_, project) == std::vector<std::string>{"art/tree.psd by bob"};
  }));
  // hero's release is announced; bob's lock, only missing from the listings, never is.
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    auto event = events.next(std::chrono::seconds(1));
    if (!event.empty())
      seen.push_back(event);
    return std::ranges::any_of(seen, [](const std::string& e) {
      return e.find("LockReleased") != std::string::npos && e.find(hero) != std::string::npos;
    });
  }));
  wait_for_listings(2);
  for (auto event = events.next(std::chrono::seconds(1)); !event.empty();
       event = events.next(std::chrono::seconds(1)))
    seen.push_back(event);
  for (const auto& event : seen)
    EXPECT_EQ(event.find("art/tree.psd"), std::string::npos) << event;
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/tree.psd by bob"});
}

// Gitea's names are one account whatever their case: config.toml says "Alice", the server "alice".
class LockPromiseWithAnotherCase : public LockPromise {
protected:
  LockPromiseWithAnotherCase() : LockPromise("Alice") {}
};

// Before: the user's own locks were conflicts with "alice", and a release answered ok while the
// lock stayed.
TEST_F(LockPromiseWithAnotherCase, TheUsersOwnLocksAreTheirs) {
  auto id = alice_->start_task("Door");
  EXPECT_EQ(alice_->ok("POST", "/tasks/" + id + "/checkout",
                       json{{"paths", {hero, "art/tree.psd"}}}.dump()),
            json::parse(R"({"locked":["art/hero.psd","art/tree.psd"],"conflicts":[]})"));
  EXPECT_EQ(held_locks(stub_, project),
            (std::vector<std::string>{"art/hero.psd by alice", "art/tree.psd by alice"}));
  // Again, now that the listing shows them as alice's.
  EXPECT_EQ(alice_->ok("POST", "/tasks/" + id + "/checkout", json{{"paths", {hero}}}.dump()),
            json::parse(R"({"locked":["art/hero.psd"],"conflicts":[]})"));

  EXPECT_EQ(alice_->on_files(id, "release", {hero}).status, 200);
  EXPECT_EQ(alice_->on_files(id, "revert", {"art/tree.psd"}).status, 200);
  EXPECT_TRUE(held_locks(stub_, project).empty());
  EXPECT_EQ(alice_->task(id)["files"], json::array());
}

} // namespace
