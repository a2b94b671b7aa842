// The lock promise when the team also uses git by hand: commits made outside Brindle, Git LFS
// pointed elsewhere, a task branch pushed to or rewritten on the server, names that Windows would
// alias. Each against the real brindled, git, git-lfs and the stand-in.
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
using ::testing::StartsWith;

namespace {

const std::string project = "alice/game";
const std::string hero = "art/hero.psd";
const std::string tree = "art/tree.psd";

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// alice's brindled over alice/game, polling every second; bob has a clone of his own.
class HandGit : public ::testing::Test {
protected:
  HandGit() {
    use_isolated_git_home(dir_ / "home");
    stub_.create_repo(project,
                      {{{hero, "hero"}, {tree, "tree"}, {"README.md", "game"}}, {"*.psd"}});
    alice_.emplace(stub_, dir_ / "alice", "alice", project, ServiceConfig{.poll_interval_secs = 1});
  }

  std::filesystem::path work() const { return alice_->work(); }
  std::filesystem::path bob() {
    auto dir = dir_ / "bob";
    if (!std::filesystem::exists(dir))
      clone_from_stub(stub_, project, dir, "bob");
    return dir;
  }
  Reply check_in(const std::string& id) {
    return alice_->call("POST", "/tasks/" + id + "/checkin", R"({"message":"work"})");
  }
  static std::string error_of(const Reply& reply) { return json::parse(reply.body)["error"]; }
  // The tip of a branch on the server, "" when it has none.
  std::string server_tip(const std::string& branch) {
    auto line = git(work(), {"ls-remote", "--heads", "origin", "refs/heads/" + branch});
    return line.substr(0, line.find('\t'));
  }
  std::string head() { return trimmed(git(work(), {"rev-parse", "HEAD"})); }

  TempDir dir_;
  GiteaStub stub_;
  std::optional<ServiceUser> alice_;
};

// Before: a commit made by hand that changed bob's file was pushed (200) while he held it. Now what
// the push would publish is compared with the server's locks, committed or not; a change undone in
// the copy after its commit is still in the push.
TEST_F(HandGit, ACommitMadeByHandPublishesNoFileSomeoneElseHolds) {
  stub_.seed_lock(project, tree, "bob");
  auto id = alice_->start_task("Hero");
  ASSERT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
  write_file(work() / hero, "hero, painted");
  write_file(work() / tree, "tree, painted over bob's");
  git(work(), {"commit", "-q", "-am", "by hand"});

  const std::string refusal_start = "config error: check-in stopped: the task branch changes "
                                    "files that someone else has checked out:\n  art/tree.psd "
                                    "(bob, in a commit)\nNothing was committed or pushed.";
  auto refused = check_in(id);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(error_of(refused), StartsWith(refusal_start));
  EXPECT_THAT(error_of(refused), HasSubstr("git reset --soft origin/main"));

  // Changed back and staged, the commit still carries the change.
  git(work(), {"checkout", "origin/main", "--", tree});
  const std::string before = head();
  refused = check_in(id);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(error_of(refused), StartsWith(refusal_start));
  EXPECT_EQ(head(), before);
  EXPECT_EQ(server_tip("wip/alice/hero"), "");

  // Uncommitted only: the refusal it always was.
  git(work(), {"reset", "-q", "--soft", "origin/main"});
  write_file(work() / tree, "tree, painted again");
  refused = check_in(id);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(error_of(refused), StartsWith("config error: check-in stopped: you changed files "
                                            "that someone else has checked out:\n  art/tree.psd "
                                            "(bob)\nNothing was committed."));

  // Out of the commits and of the copy: the check-in goes through and publishes only hero.
  git(work(), {"checkout", "origin/main", "--", tree});
  EXPECT_EQ(alice_->ok("POST", "/tasks/" + id + "/checkin", R"({"message":"hero"})"),
            json::parse(R"({"pr_number":1})"));
  EXPECT_EQ(git(work(), {"diff", "--name-only", "origin/main", "origin/wip/alice/hero"}),
            hero + "\n");
  EXPECT_EQ(held_locks(stub_, project),
            (std::vector<std::string>{"art/hero.psd by alice", "art/tree.psd by bob"}));
}

// Before: after an amend, or a teammate's push to the task branch, every check-in answered 500
// with git's text. Now it says what happened and what to do, and never forces the push.
TEST_F(HandGit, ARejectedPushSaysTheTaskBranchChangedOnTheServer) {
  auto id = alice_->start_task("Hero");
  ASSERT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
  write_file(work() / hero, "hero, first");
  ASSERT_EQ(check_in(id).status, 200);

  auto expect_refused = [&] {
    auto refused = check_in(id);
    EXPECT_EQ(refused.status, 409);
    EXPECT_THAT(error_of(refused),
                StartsWith("check-in stopped: the task branch 'wip/alice/hero' on the server has "
                           "changed since this working copy last pushed it"));
    EXPECT_THAT(error_of(refused), HasSubstr("git pull --no-rebase origin wip/alice/hero"));
  };
  // The check-in's commit amended by hand.
  const std::string pushed = server_tip("wip/alice/hero");
  git(work(), {"commit", "-q", "--amend", "-m", "hero, reworded"});
  expect_refused();
  EXPECT_EQ(server_tip("wip/alice/hero"), pushed);
  git(work(), {"reset", "-q", "--hard", "origin/wip/alice/hero"});

  // And bob's commit on the task branch: it stays there, whatever alice retries.
  git(bob(), {"fetch", "-q", "origin"});
  git(bob(), {"switch", "-q", "wip/alice/hero"});
  write_file(bob() / "README.md", "game, with bob's notes");
  git(bob(), {"commit", "-q", "-am", "notes"});
  git(bob(), {"push", "-q", "origin", "wip/alice/hero"});
  const std::string bobs = trimmed(git(bob(), {"rev-parse", "HEAD"}));
  write_file(work() / hero, "hero, second");
  expect_refused();
  expect_refused();
  EXPECT_EQ(server_tip("wip/alice/hero"), bobs);

  // Doing what it says brings both together.
  git(work(), {"pull", "-q", "--no-rebase", "--no-edit", "origin", "wip/alice/hero"});
  EXPECT_EQ(alice_->ok("POST", "/tasks/" + id + "/checkin", R"({"message":"again"})"),
            json::parse(R"({"pr_number":1})"));
  git(work(), {"merge-base", "--is-ancestor", bobs, "origin/wip/alice/hero"});
  EXPECT_EQ(read_file(work() / "README.md"), "game, with bob's notes");
}

// Before: bob force-pushed alice's task branch, the pull request was merged as it stood, and her
// lock was given up while her change existed only on her PC. Now the locks stay, the task says so
// (GET /tasks, an event), and she goes on with a new task from her branch, whose merge does bring
// the work and gives the lock up.
TEST_F(HandGit, AMergeWithoutTheTasksWorkKeepsItsLocks) {
  auto id = alice_->start_task("Hero");
  ASSERT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
  write_file(work() / hero, "hero, alice's");
  ASSERT_EQ(check_in(id).status, 200);

  // bob's own commit, force-pushed over hers.
  write_file(bob() / "README.md", "game, bob's way");
  git(bob(), {"commit", "-q", "-am", "bob's way"});
  git(bob(), {"push", "-q", "-f", "origin", "HEAD:wip/alice/hero"});
  write_file(work() / hero, "hero, alice's, more");
  EXPECT_EQ(check_in(id).status, 409);

  EventClient events(alice_->service().port(), "bearer, " + alice_->service().token());
  stub_.control("POST", "/repos/alice/game/pulls/1/merge", json::object());
  ASSERT_TRUE(eventually([&] { return alice_->task(id)["state"] == "Merged"; }));
  auto merged = alice_->task(id);
  EXPECT_EQ(merged["unmerged_work"], true);
  EXPECT_EQ(merged["files"], json::array({hero}));
  bool told = false;
  for (int seen = 0; seen < 20 && !told; ++seen) {
    auto event = events.next(std::chrono::seconds(20));
    if (event.empty())
      break;
    auto parsed = json::parse(event);
    told = parsed["type"] == "WorkNotMerged" && parsed["task_id"] == id && parsed["pr_number"] == 1;
  }
  EXPECT_TRUE(told);
  // Several passes later, nothing has given it up.
  auto listings = stub_.requests("GET", "/info/lfs/locks$").size();
  ASSERT_TRUE(
      eventually([&] { return stub_.requests("GET", "/info/lfs/locks$").size() >= listings + 3; }));
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});

  auto again = alice_->ok("POST", "/tasks/" + id + "/restart");
  EXPECT_EQ(again["branch"], "wip/alice/hero-2");
  EXPECT_EQ(again["state"], "Active");
  EXPECT_EQ(again["files"], json::array({hero}));
  EXPECT_EQ(alice_->task(id)["files"], json::array());
  EXPECT_EQ(alice_->task(id).contains("unmerged_work"), false);
  EXPECT_EQ(alice_->call("POST", "/tasks/" + id + "/restart").status, 409);

  const std::string next = again["id"];
  EXPECT_EQ(alice_->ok("POST", "/tasks/" + next + "/checkin", R"({"message":"hero, again"})"),
            json::parse(R"({"pr_number":2})"));
  stub_.control("POST", "/repos/alice/game/pulls/2/merge", json::object());
  ASSERT_TRUE(eventually([&] { return alice_->task(next)["state"] == "Merged"; }));
  ASSERT_TRUE(eventually([&] { return held_locks(stub_, project).empty(); }));
  git(work(), {"fetch", "-q", "origin"});
  EXPECT_EQ(git(work(), {"diff", "--name-only", "origin/main", "wip/alice/hero-2", "--", hero}),
            "");
  EXPECT_EQ(alice_->task(next).contains("unmerged_work"), false);
}

// Before: with lfs.url set in the clone, or a .lfsconfig, naming another repository, check-out
// answered "locked" there while the project's own lock stayed free. Now health names both
// endpoints and every lock operation refuses; once the setting is gone, all works again.
TEST_F(HandGit, LocksTakenOnlyAtTheProjectsOwnLfsEndpoint) {
  stub_.create_repo("bob/other", {{{hero, "x"}}, {"*.psd"}});
  auto id = alice_->start_task("Hero");
  ASSERT_EQ(alice_->on_files(id, "checkout", {tree}).status, 200);
  const std::string base = stub_.base_url();
  const std::string elsewhere = base + "/bob/other.git/info/lfs";
  const json mismatch = {{"endpoint", elsewhere}, {"expected", base + "/alice/game.git/info/lfs"}};
  const std::string refusal = "config error: the working copy of alice/game takes its Git LFS "
                              "locks at " +
                              elsewhere + ", not at " + base + "/alice/game.git/info/lfs";

  auto every_lock_operation_refused = [&] {
    const std::pair<std::string, std::string> calls[] = {
        {"POST /tasks/" + id + "/checkout", R"({"paths":["art/hero.psd"]})"},
        {"POST /tasks/" + id + "/release", R"({"paths":["art/tree.psd"]})"},
        {"POST /tasks/" + id + "/revert", R"({"paths":["art/tree.psd"]})"},
        {"POST /tasks/" + id + "/checkin", R"({"message":"m"})"},
        {"GET /repos/alice/game/locks", ""},
    };
    for (const auto& [call, body] : calls) {
      SCOPED_TRACE(call);
      auto space = call.find(' ');
      auto refused = alice_->call(call.substr(0, space), call.substr(space + 1),
                                  body.empty() ? std::nullopt : std::optional(body));
      EXPECT_EQ(refused.status, 400);
      EXPECT_THAT(error_of(refused), StartsWith(refusal));
    }
    EXPECT_EQ(alice_->ok("GET", "/repos/alice/game/health")["lfs_endpoint_mismatch"], mismatch);
    EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/tree.psd by alice"});
    EXPECT_EQ(stub_.locks("bob/other").size(), 0u);
  };

  git(work(), {"config", "lfs.url", elsewhere});
  every_lock_operation_refused();
  git(work(), {"config", "--unset", "lfs.url"});
  EXPECT_EQ(alice_->ok("GET", "/repos/alice/game/health")["lfs_endpoint_mismatch"], nullptr);

  // Committed, as a teammate would have pushed it.
  write_file(work() / ".lfsconfig", "[lfs]\n\turl = " + elsewhere + "\n");
  git(work(), {"add", ".lfsconfig"});
  git(work(), {"commit", "-q", "-m", "lfs elsewhere"});
  every_lock_operation_refused();
  git(work(), {"rm", "-q", ".lfsconfig"});
  git(work(), {"commit", "-q", "-m", "lfs here"});

  EXPECT_EQ(alice_->ok("GET", "/repos/alice/game/health")["lfs_endpoint_mismatch"], nullptr);
  EXPECT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
  EXPECT_EQ(held_locks(stub_, project),
            (std::vector<std::string>{"art/hero.psd by alice", "art/tree.psd by alice"}));
}

// The copy's origin names the server as "localhost" where the service knows it as 127.0.0.1:
// before, every operation was refused and the poller dropped the project without a word. Now the
// repository decides, and the whole round works. An origin of another repository is still
// refused, and the poller says once that it skips the project and once that it no longer does.
TEST_F(HandGit, AnAliasedCloneWorksEndToEndAndAnotherRepositoryIsSkipped) {
  std::string aliased = stub_.clone_url(project);
  aliased.replace(aliased.find("127.0.0.1"), 9, "localhost");
  git(work(), {"remote", "set-url", "origin", aliased});
  EXPECT_EQ(alice_->ok("GET", "/repos/alice/game/health")["origin_mismatch"], nullptr);
  auto id = alice_->start_task("Hero");
  ASSERT_EQ(alice_->on_files(id, "checkout", {hero}).status, 200);
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});
  write_file(work() / hero, "hero, painted");
  auto checked_in = check_in(id);
  ASSERT_EQ(checked_in.status, 200) << checked_in.body;
  const std::string branch = alice_->task(id)["branch"];
  EXPECT_EQ(server_tip(branch), head());

  stub_.create_repo("bob/other", {{{hero, "x"}}, {"*.psd"}});
  git(work(), {"remote", "set-url", "origin", stub_.clone_url("bob/other")});
  const std::string skips = "the poller skips this project until its working copy is fixed";
  const std::string goes_on = "the poller no longer skips this project";
  auto console = [&] { return alice_->service().console(); };
  ASSERT_TRUE(eventually([&] { return console().find(skips) != std::string::npos; }));
  EXPECT_EQ(alice_->call("GET", "/repos/alice/game/locks").status, 400);
  EXPECT_EQ(stub_.locks("bob/other").size(), 0u);
  // Two more passes, which read the task's pull request whatever the copy's origin.
  const std::string pull = "^/api/v1/repos/alice/game/pulls/[0-9]+$";
  const auto reads = stub_.answered("GET", pull);
  ASSERT_TRUE(eventually([&] { return stub_.answered("GET", pull) >= reads + 2; }));
  git(work(), {"remote", "set-url", "origin", aliased});
  ASSERT_TRUE(eventually([&] { return console().find(goes_on) != std::string::npos; }));

  auto count = [text = console()](const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(skips), 1u) << console();
  EXPECT_EQ(count(goes_on), 1u) << console();
  EXPECT_EQ(held_locks(stub_, project), std::vector<std::string>{"art/hero.psd by alice"});
}

// Before: each of these was answered "locked" as a new path while art/hero.psd stayed free. Now
// the whole request is refused with the reason, and nothing is locked.
TEST_F(HandGit, NamesWindowsWouldAliasAreNotLocked) {
  auto id = alice_->start_task("Hero");
  const std::pair<std::string, std::string> aliases[] = {
      {"art/hero.psd.", "ends in a dot or a space"},
      {"art/hero.psd ", "ends in a dot or a space"},
      {"art/ hero.psd", "begins with a space"},
      {"art/hero.psd::$DATA", "\":\" is not allowed"},
      {"art/CON", "device names on Windows"},
      {"art/aux.psd", "device names on Windows"},
      {"art/hero.psd\u200b", "invisible characters"},
      {"art/HERO.psd", "differs only in letter case from \"art/hero.psd\", which the repository "
                       "tracks"},
      {"ART/HERO.PSD", "differs only in letter case from \"art/hero.psd\""},
  };
  for (const auto& [path, reason] : aliases) {
    SCOPED_TRACE(path);
    auto refused = alice_->on_files(id, "checkout", {tree, path});
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(error_of(refused), StartsWith("config error: invalid path "));
    EXPECT_THAT(error_of(refused), HasSubstr(reason));
  }
  EXPECT_EQ(stub_.locks(project).size(), 0u);
  EXPECT_EQ(alice_->task(id)["files"], json::array());

  // A new file's name is free; the tracked spelling is checked out.
  EXPECT_EQ(alice_->on_files(id, "checkout", {hero, "art/Hero2.psd"}).status, 200);
  EXPECT_EQ(held_locks(stub_, project),
            (std::vector<std::string>{"art/Hero2.psd by alice", "art/hero.psd by alice"}));
}

} // namespace
