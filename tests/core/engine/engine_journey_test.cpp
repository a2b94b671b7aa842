// One user's whole task against the Gitea stand-in, with real git and git-lfs: start, check out
// (one path free, one held by someone else), check in twice, merge on the server, and the
// poller closing the task.

#include "core/engine/engine_worker.hpp"
#include "core/engine/project_registry.hpp"
#include "core/gitea/gitea_client.hpp"
#include "core/model/task_store.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace brindle::test {
namespace {

// The token the stand-in issued for the test, as a signed-in service would hold it.
class IssuedToken : public TokenSource {
public:
  explicit IssuedToken(std::string token) : token_(std::move(token)) {}
  Result<std::string> access_token() override { return token_; }

private:
  std::string token_;
};

std::vector<Event> pass(EngineWorker& worker) {
  auto outcome = worker.call([](Engine& engine) { return engine.sync_changes(); });
  for (const auto& failure : outcome.failures)
    ADD_FAILURE() << "pass failed for " << failure.repo << ": " << failure.error.display();
  return outcome.events;
}

TEST(EngineJourney, StartCheckOutCheckInMergeAndClose) {
  TempDir dir;
  use_isolated_git_home(dir / "home");
  GiteaStub stub("alice");
  stub.create_repo(
      "acme/game",
      {{{"art/door.psd", "door v1\n"}, {"art/wall.psd", "wall v1\n"}, {"README.md", "the game\n"}},
       {"*.psd"}});
  clone_from_stub(stub, "acme/game", dir / "game");
  stub.seed_lock("acme/game", "art/wall.psd", "bob");
  auto token =
      stub.control("POST", "/tokens", nlohmann::json::object())["access_token"].get<std::string>();

  Engine engine("alice",
                new_gitea_client(stub.base_url(), std::make_shared<IssuedToken>(token),
                                 std::make_shared<HttpClient>()),
                load_task_store(dir / "state" / "tasks.json").value(), stub.base_url());
  engine.register_repo(make_repo_entry({"acme/game", dir / "game", "main"}));
  EngineWorker worker(std::move(engine));

  // The first look only takes the snapshot (bob's lock): no events.
  EXPECT_TRUE(pass(worker).empty());

  auto task = worker.call([](Engine& e) { return e.start_task("acme/game", "Fix the door"); });
  ASSERT_TRUE(task) << task.error().display();
  EXPECT_EQ(task->branch, "wip/alice/fix-the-door");
  EXPECT_EQ(git(dir / "game", {"rev-parse", "--abbrev-ref", "HEAD"}), "wip/alice/fix-the-door\n");

  auto checkout = worker.call([&](Engine& e) {
    return e.checkout_files(task->id, {"art/door.psd", "art/wall.psd"});
  });
  ASSERT_TRUE(checkout) << checkout.error().display();
  EXPECT_EQ(checkout->locked, (std::vector<std::string>{"art/door.psd"}));
  EXPECT_EQ(checkout->conflicts, (std::vector<Conflict>{{"art/wall.psd", "bob"}}));
  EXPECT_EQ(pass(worker),
            (std::vector<Event>{event::LockAcquired{"acme/game", "art/door.psd", "alice"}}));

  // One active task per repository while it holds files.
  auto second = worker.call([](Engine& e) { return e.start_task("acme/game", "Paint walls"); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "config error: You already have an active task “Fix the door” with 1 checked-out "
            "file. Check it in or release those files before starting a new one.");

  write_file(dir / "game" / "art" / "door.psd", "door v2, painted\n");
  auto pr = worker.call([&](Engine& e) { return e.checkin_task(task->id, "Paint the door"); });
  ASSERT_TRUE(pr) << pr.error().display();
  auto pulls = stub.control("GET", "/repos/acme/game/pulls");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0]["number"], *pr);
  EXPECT_EQ(pulls[0]["title"], "Fix the door");
  EXPECT_EQ(pulls[0]["body"], "Automated PR for task 'Fix the door' (brindle).");
  EXPECT_EQ(pulls[0]["head"]["ref"], "wip/alice/fix-the-door");
  EXPECT_EQ(pulls[0]["base"]["ref"], "main");
  EXPECT_EQ(git(dir / "game", {"log", "-1", "--format=%s", "origin/wip/alice/fix-the-door"}),
            "Paint the door\n");

  // A second check-in re-reads the pull request instead of opening another.
  stub.control("DELETE", "/log");
  auto again = worker.call([&](Engine& e) { return e.checkin_task(task->id, "Nothing new"); });
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *pr);
  EXPECT_EQ(stub.control("GET", "/repos/acme/game/pulls").size(), 1u);
  bool reread = false;
  const auto log = stub.control("GET", "/log");
  for (const auto& request : log["requests"])
    reread = reread || (request["method"] == "GET" &&
                        request["path"] == "/api/v1/repos/acme/game/pulls/" + std::to_string(*pr));
  EXPECT_TRUE(reread) << log.dump();

  // Merged on the server: the next pass closes the task and gives up its lock; the pass after
  // that sees the lock gone.
  stub.control("POST", "/repos/acme/game/pulls/" + std::to_string(*pr) + "/merge",
               nlohmann::json::object());
  EXPECT_EQ(pass(worker), (std::vector<Event>{event::PrMerged{"acme/game", task->id, *pr},
                                              event::TaskUpdated{task->id}}));
  auto tasks = worker.call([](Engine& e) { return e.list_tasks(); });
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].state, TaskState::Merged);
  auto locks = stub.locks("acme/game");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["owner"]["name"], "bob");
  EXPECT_EQ(pass(worker),
            (std::vector<Event>{event::LockReleased{"acme/game", "art/door.psd", "alice"}}));
  EXPECT_TRUE(pass(worker).empty());
}

} // namespace
} // namespace brindle::test
