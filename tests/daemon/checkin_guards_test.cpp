// What the service refuses to do to a working copy in a state it must not work in, and how it
// recovers what a lost answer or a refused push leaves behind: each against the real program, real
// git and git-lfs, and the Gitea stand-in.
#include "tests/daemon/task_routes.hpp"

#include <gmock/gmock.h>

using namespace brindle::test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string_view trim_newline(std::string_view text) {
  while (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  return text;
}

// git for a step that is meant to fail (a merge that stops on a conflict, say).
void git_expecting_failure(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  try {
    git(dir, args);
  } catch (const std::runtime_error&) {
    return;
  }
  ADD_FAILURE() << "git " << args.front() << " was expected to fail";
}

class Guards : public TaskRoutes {
protected:
  std::string start(const std::string& name) {
    return ok("POST", "/tasks", json{{"repo", "alice/game"}, {"name", name}}.dump())["id"];
  }
  void check_out(const std::string& id, const std::string& path) {
    EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkout", json{{"paths", {path}}}.dump())["locked"],
              json::array({path}));
  }
  Reply check_in(const std::string& id) {
    return send("POST", "/tasks/" + id + "/checkin", R"({"message":"work"})");
  }
  static std::string error_of(const Reply& reply) { return json::parse(reply.body)["error"]; }
  // A check-in refused with `error` (400), with nothing committed and nothing pushed.
  void check_in_refused(const std::string& id, const std::string& error) {
    const std::string before_head = head(), before_status = status();
    auto refused = check_in(id);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), error);
    EXPECT_EQ(head(), before_head);
    EXPECT_EQ(status(), before_status);
    EXPECT_EQ(remote_heads(), "");
  }
  json task(const std::string& id) {
    for (const auto& t : ok("GET", "/tasks"))
      if (t["id"] == id)
        return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  std::string head() { return std::string(trim_newline(git(work(), {"rev-parse", "HEAD"}))); }
  std::string status() { return git(work(), {"status", "--porcelain"}); }
  // The task branches the server has.
  std::string remote_heads() {
    return git(work(), {"ls-remote", "--heads", "origin", "refs/heads/wip/*"});
  }
  json pulls() { return stub_.control("GET", "/repos/alice/game/pulls"); }
  // Another user's clone of the project, for commits that reach the server behind the service.
  std::filesystem::path elsewhere() {
    auto other = dir_ / "elsewhere";
    if (!std::filesystem::exists(other))
      clone_from_stub(stub_, "alice/game", other);
    return other;
  }
  // README.md committed one way in the working copy and another on the server, which the copy
  // has fetched: a merge of origin/main stops on it.
  void readme_changed_here_and_on_the_server() {
    auto other = elsewhere();
    write_file(other / "README.md", "theirs\n");
    git(other, {"commit", "-q", "-am", "theirs"});
    git(other, {"push", "-q", "origin", "main"});
    write_file(work() / "README.md", "ours\n");
    git(work(), {"commit", "-q", "-am", "ours"});
    git(work(), {"fetch", "-q", "origin"});
  }
};

} // namespace

// A merge, rebase, cherry-pick, revert or am stopped on a conflict, one resolved but not
// concluded, and conflicts left by a stash: each is refused with the files and what to do, and the
// copy is left exactly as it was.
TEST_F(Guards, UnfinishedGitWorkIsNotCheckedIn) {
  auto id = start("Notes");
  check_out(id, "art/hero.psd");
  // The server's README moves on while the task changes it twice.
  readme_changed_here_and_on_the_server();
  const std::string first = head();
  write_file(work() / "README.md", "ours, again\n");
  git(work(), {"commit", "-q", "-am", "ours again"});
  const std::string tip = head();

  const auto patch = dir_ / "theirs.patch";
  write_file(patch, git(work(), {"format-patch", "-1", "--stdout", "origin/main"}));
  const std::pair<std::string, std::vector<std::string>> stopped_on_a_conflict[] = {
      {"merge", {"merge", "origin/main"}},
      {"rebase", {"rebase", "origin/main"}},
      {"cherry-pick", {"cherry-pick", "origin/main"}},
      {"revert", {"revert", "--no-edit", first}},
      {"am", {"am", "-3", patch.string()}},
  };
  for (const auto& [op, args] : stopped_on_a_conflict) {
    SCOPED_TRACE(op);
    git_expecting_failure(work(), args);
    check_in_refused(
        id, "config error: check-in stopped: git " + op +
                " has not finished in the working copy, and these files still have conflicts:\n"
                "  README.md\nNothing was committed. Resolve the conflicts and finish it (git " +
                op + " --continue), or abort it (git " + op + " --abort), then check in again.");
    git(work(), {op, "--abort"});
    git(work(), {"reset", "-q", "--hard", tip});
  }

  // Conflicts resolved, the merge not concluded.
  git_expecting_failure(work(), {"merge", "origin/main"});
  write_file(work() / "README.md", "both\n");
  git(work(), {"add", "README.md"});
  check_in_refused(
      id,
      "config error: check-in stopped: git merge has not finished in the working copy. Nothing was "
      "committed. Finish it (git merge --continue) or abort it (git merge --abort), then "
      "check in again.");
  git(work(), {"merge", "--abort"});

  // Conflicts a stash left, with no operation under way.
  write_file(work() / "README.md", "stashed\n");
  git(work(), {"stash", "-q"});
  git(work(), {"reset", "-q", "--hard", first});
  git_expecting_failure(work(), {"stash", "pop", "-q"});
  check_in_refused(
      id,
      "config error: check-in stopped: these files still have conflicts:\n  README.md\nNothing was "
      "committed. Resolve the conflicts (edit each file, then git add it), then check in "
      "again.");
  git(work(), {"reset", "-q", "--hard", tip});
  git(work(), {"stash", "drop", "-q"});

  EXPECT_EQ(remote_heads(), "");
  EXPECT_EQ(pulls(), json::array());
  EXPECT_EQ(task(id)["state"], "Active");

  // Once the copy is whole again the check-in goes through.
  ASSERT_EQ(head(), tip);
  EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkin", R"({"message":"done"})"),
            json::parse(R"({"pr_number":1})"));
}

// A task started on a copy in the middle of a merge would begin with its conflicts or its
// unconcluded merge: the start is refused, changing nothing, until the merge is done with.
TEST_F(Guards, NoTaskStartsOnUnfinishedGitWork) {
  readme_changed_here_and_on_the_server();
  git_expecting_failure(work(), {"merge", "origin/main"});
  const std::string before_head = head(), before_status = status();
  auto start_refused = [&](const std::string& error) {
    auto refused = send("POST", "/tasks", R"({"repo":"alice/game","name":"Door"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), error);
    EXPECT_EQ(git(work(), {"branch", "--show-current"}), "main\n");
    EXPECT_EQ(ok("GET", "/tasks"), json::array());
  };
  // Health names what waits, for as long as it waits.
  const auto unfinished = [&] { return ok("GET", "/repos/alice/game/health")["unfinished"]; };
  start_refused("config error: the task was not started: git merge has not finished in the "
                "working copy, and these files still have conflicts:\n  README.md\nNothing was "
                "changed. Resolve the conflicts and finish it (git merge --continue), or abort it "
                "(git merge --abort), then start the task again.");
  EXPECT_EQ(unfinished(), json::parse(R"({"operation":"merge","conflicted":["README.md"]})"));
  EXPECT_EQ(head(), before_head);
  EXPECT_EQ(status(), before_status);
  write_file(work() / "README.md", "both\n");
  git(work(), {"add", "README.md"});
  start_refused("config error: the task was not started: git merge has not finished in the "
                "working copy. Nothing was changed. Finish it (git merge --continue) or abort it "
                "(git merge --abort), then start the task again.");
  EXPECT_EQ(unfinished(), json::parse(R"({"operation":"merge","conflicted":[]})"));

  git(work(), {"merge", "--abort"});
  EXPECT_EQ(unfinished(), nullptr);
  start("Door");
  EXPECT_EQ(git(work(), {"branch", "--show-current"}), "wip/alice/door\n");
}

// A changed file that bob holds is refused before the commit, whether or not git-lfs would check
// the push, and so is one in a commit made by hand.
TEST_F(Guards, FilesSomeoneElseHoldsAreNotCheckedIn) {
  auto id = start("Hero");
  check_out(id, "art/hero.psd");
  stub_.seed_lock("alice/game", "art/tree.psd", "bob");
  write_file(work() / "art" / "hero.psd", "hero, painted");
  write_file(work() / "art" / "tree.psd", "tree, painted over bob's");
  check_in_refused(id, "config error: check-in stopped: you changed files that someone else has "
                       "checked out:\n  art/tree.psd (bob)\nNothing was committed. Undo your "
                       "changes to those files, or ask their holders to check them in first, then "
                       "check in again.");

  // With lock verification on, as Add project sets it: bob's file goes into a commit by hand,
  // which the check-in refuses before git-lfs would stop the push.
  git(work(), {"config", "lfs." + stub_.clone_url("alice/game") + "/info/lfs.locksverify", "true"});
  git(work(), {"commit", "-q", "-m", "by hand", "--", "art/tree.psd"});
  check_in_refused(
      id, "config error: check-in stopped: the task branch changes files that someone else has "
          "checked out:\n  art/tree.psd (bob, in a commit)\nNothing was committed or pushed. A "
          "change in a commit goes to the server with the commit, even when the file was changed "
          "back afterwards. Take those files out of the commits of wip/alice/hero (for instance "
          "git reset --soft origin/main, then undo your changes to those files), or ask their "
          "holders to check them in first, then check in again.");
  EXPECT_EQ(status(), " M art/hero.psd\n");
  EXPECT_EQ(read_file(work() / "art" / "hero.psd"), "hero, painted");
  EXPECT_EQ(pulls(), json::array());
  EXPECT_EQ(task(id)["state"], "Active");
}

// A clone whose origin is another repository: every operation that talks to the server refuses
// with both names (and never shows the password in the origin's address); health shows it.
TEST_F(Guards, ACloneOfAnotherRepositoryIsRefused) {
  stub_.create_repo("bob/other", {{{"art/x.psd", "x"}}, {"*.psd"}});
  stub_.seed_lock("bob/other", "art/x.psd", "bob");
  const std::string base = stub_.base_url();
  const std::string ours = git(work(), {"remote", "get-url", "origin"});
  auto point_elsewhere = [&] {
    git(work(), {"remote", "set-url", "origin",
                 "http://bob:s3cret@127.0.0.1:" + std::to_string(stub_.port()) + "/bob/other.git"});
  };
  const std::string refusal = "config error: the working copy of alice/game is a clone of " + base +
                              "/bob/other.git, not of " + base + "/alice/game";

  point_elsewhere();
  auto start_refused = send("POST", "/tasks", R"({"repo":"alice/game","name":"Hero"})");
  EXPECT_EQ(start_refused.status, 400);
  EXPECT_THAT(error_of(start_refused), HasSubstr(refusal));
  EXPECT_EQ(ok("GET", "/tasks"), json::array());
  EXPECT_EQ(branch(), "main\n");

  git(work(), {"remote", "set-url", "origin", std::string(trim_newline(ours))});
  auto id = start("Hero");
  check_out(id, "art/hero.psd");
  point_elsewhere();
  const std::pair<std::string, std::string> calls[] = {
      {"POST /tasks/" + id + "/checkout", R"({"paths":["art/x.psd"]})"},
      {"POST /tasks/" + id + "/release", R"({"paths":["art/hero.psd"]})"},
      {"POST /tasks/" + id + "/revert", R"({"paths":["art/hero.psd"]})"},
      {"POST /tasks/" + id + "/checkin", R"({"message":"m"})"},
      {"GET /repos/alice/game/locks", ""},
      {"POST /repos/alice/game/reset", ""},
  };
  write_file(work() / "art" / "hero.psd", "hero, painted");
  for (const auto& [call, body] : calls) {
    SCOPED_TRACE(call);
    auto space = call.find(' ');
    auto refused = send(call.substr(0, space), call.substr(space + 1),
                        body.empty() ? std::nullopt : std::optional(body));
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(error_of(refused), HasSubstr(refusal));
    EXPECT_THAT(refused.body, Not(HasSubstr("s3cret")));
  }
  auto health = ok("GET", "/repos/alice/game/health");
  EXPECT_EQ(health["origin_mismatch"],
            json({{"origin", base + "/bob/other.git"}, {"expected", base + "/alice/game"}}));
  EXPECT_EQ(health["base_missing"], nullptr);
  EXPECT_EQ(read_file(work() / "art" / "hero.psd"), "hero, painted");
  EXPECT_EQ(branch(), "wip/alice/hero\n");
  // Nothing reached either repository: alice's lock stays, bob's repository has only his.
  ASSERT_EQ(stub_.locks("alice/game").size(), 1u);
  EXPECT_EQ(stub_.locks("alice/game")[0]["owner"]["name"], "alice");
  ASSERT_EQ(stub_.locks("bob/other").size(), 1u);
  EXPECT_EQ(pulls(), json::array());

  // The project's own repository, written with a user name and without ".git", is the clone's.
  git(work(), {"remote", "set-url", "origin",
               "http://alice@127.0.0.1:" + std::to_string(stub_.port()) + "/alice/game"});
  EXPECT_EQ(ok("GET", "/repos/alice/game/health")["origin_mismatch"], nullptr);
  EXPECT_EQ(ok("GET", "/repos/alice/game/locks").size(), 1u);
}

// A clone made without Git LFS (no filter, no hooks: its LFS files are the pointers): a changed LFS
// file is refused with what to run, health says so, and once Git LFS is installed the file is
// pushed as an LFS object.
TEST_F(Guards, WithoutGitLfsAnLfsFileIsNotCheckedIn) {
  write_file(dir_ / "home" / ".gitconfig",
             "[user]\n\tname = Test User\n\temail = test.user@example.invalid\n");
  // The service's poller works in the working copy: it is stopped while the copy is replaced.
  service_.reset();
  std::filesystem::remove_all(work());
  git(work().parent_path(), {"clone", "-q", stub_.clone_url("alice/game"), "game"});
  restart();
  ASSERT_FALSE(std::filesystem::exists(work() / ".git" / "hooks" / "pre-push"));

  auto id = start("Hero");
  check_out(id, "art/hero.psd");
  // Files outside Git LFS need none of it.
  write_file(work() / "README.md", "game, with notes");
  EXPECT_EQ(ok("GET", "/repos/alice/game/health")["lfs_not_set_up"], nullptr);

  const std::string painted(300 * 1024, '\x7f');
  write_file(work() / "art" / "hero.psd", painted);
  EXPECT_EQ(ok("GET", "/repos/alice/game/health")["lfs_not_set_up"],
            json::parse(R"({"paths":["art/hero.psd"]})"));
  check_in_refused(id, "config error: check-in stopped: Git LFS is not set up in the working "
                       "copy, so these files would be committed without it:\n  art/hero.psd\n"
                       "Nothing was committed. Run git lfs install in the project's folder, then "
                       "check in again.");

  git(work(), {"lfs", "install"});
  EXPECT_EQ(ok("GET", "/repos/alice/game/health")["lfs_not_set_up"], nullptr);
  EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkin", R"({"message":"painted"})"),
            json::parse(R"({"pr_number":1})"));
  auto pushed = git(work(), {"cat-file", "-p", "origin/wip/alice/hero:art/hero.psd"});
  EXPECT_EQ(pushed.rfind("version https://git-lfs.github.com/spec/v1\n", 0), 0u) << pushed;
}

// Hooks kept elsewhere (core.hooksPath), here by a hook manager whose hook never calls git-lfs.
// Before: the check-in was refused as "Git LFS is not set up". The content must still reach the
// server: the check-in pushes it itself.
TEST_F(Guards, ACopyWithItsHooksElsewhereChecksInWithItsLfsContent) {
  auto hooks = dir_ / "hooks";
  write_file(hooks / "pre-push", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(hooks / "pre-push", std::filesystem::perms::owner_all);
  git(work(), {"config", "core.hooksPath", hooks.string()});

  auto id = start("Hero");
  check_out(id, "art/hero.psd");
  const std::string painted(200 * 1024, 'p');
  write_file(work() / "art" / "hero.psd", painted);
  EXPECT_EQ(ok("GET", "/repos/alice/game/health")["lfs_not_set_up"], nullptr);
  EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkin", R"({"message":"painted"})"),
            json::parse(R"({"pr_number":1})"));

  auto other = elsewhere();
  git(other, {"fetch", "-q", "origin", "wip/alice/hero"});
  git(other, {"checkout", "-q", "FETCH_HEAD"});
  EXPECT_EQ(read_file(other / "art" / "hero.psd"), painted);
}

// Names that slug alike (every Cyrillic or CJK name is "task"), and a branch another computer
// pushed: each task gets a branch of its own, and each check-in its own pull request.
TEST_F(Guards, NamesThatSlugAlikeGetBranchesOfTheirOwn) {
  auto door = start("Дверь");
  EXPECT_EQ(task(door)["branch"], "wip/alice/task");
  check_out(door, "art/hero.psd");
  write_file(work() / "art" / "hero.psd", "door");
  ok("POST", "/tasks/" + door + "/checkin", R"({"message":"door"})");
  const std::string door_tip = head();

  // Started on another computer: known only to the server.
  auto other = elsewhere();
  git(other, {"push", "-q", "origin", "main:wip/alice/task-3"});

  auto window = start("Окно");
  EXPECT_EQ(task(window)["branch"], "wip/alice/task-2");
  EXPECT_EQ(task(window)["slug"], "task-2");
  check_out(window, "art/rock.psd");
  write_file(work() / "art" / "rock.psd", "window");
  EXPECT_EQ(ok("POST", "/tasks/" + window + "/checkin", R"({"message":"window"})"),
            json::parse(R"({"pr_number":2})"));

  auto third = start("日本");
  EXPECT_EQ(task(third)["branch"], "wip/alice/task-4");

  auto listed = pulls();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["head"]["ref"], "wip/alice/task");
  EXPECT_EQ(listed[0]["head"]["sha"], door_tip); // the window's work is not in it
  EXPECT_EQ(listed[1]["head"]["ref"], "wip/alice/task-2");
}

// The pull request the task does not know: its creation's answer lost (the server answered past
// the stall limit), then one opened by hand on the task branch. Each becomes the task's.
TEST_F(Guards, AnOpenPullRequestOfTheTaskBranchIsAdopted) {
  restart({{"BRINDLE_LIMITS", "server_stall_ms=1500"}});
  auto hero = start("Hero");
  check_out(hero, "art/hero.psd");
  write_file(work() / "art" / "hero.psd", "hero, painted");
  stub_.control("POST", "/faults",
                {{"method", "POST"},
                 {"path", "^/api/v1/repos/alice/game/pulls$"},
                 {"hang", "body"},
                 {"count", 1}});
  auto lost = check_in(hero);
  EXPECT_EQ(lost.status, 500) << lost.body;
  ASSERT_EQ(pulls().size(), 1u); // the server made it
  EXPECT_EQ(task(hero)["state"], "Active");

  EXPECT_EQ(ok("POST", "/tasks/" + hero + "/checkin", R"({"message":"again"})"),
            json::parse(R"({"pr_number":1})"));
  EXPECT_EQ(task(hero)["state"], "Submitted");
  EXPECT_EQ(task(hero)["pr_number"], 1);
  stub_.control("DELETE", "/faults");

  // Opened by hand, after a push by hand.
  auto tree = start("Tree");
  check_out(tree, "art/tree.psd");
  write_file(work() / "art" / "tree.psd", "tree, painted");
  git(work(), {"commit", "-q", "-am", "tree"});
  git(work(), {"push", "-q", "-u", "origin", "wip/alice/tree"});
  auto token = stub_.control("POST", "/tokens")["access_token"].get<std::string>();
  auto opened = http(stub_.port(), "POST", "/api/v1/repos/alice/game/pulls",
                     {"Authorization: Bearer " + token, "Content-Type: application/json"},
                     R"({"head":"wip/alice/tree","base":"main","title":"by hand"})");
  ASSERT_EQ(opened.status, 201) << opened.body;

  EXPECT_EQ(ok("POST", "/tasks/" + tree + "/checkin", R"({"message":"tree"})"),
            json::parse(R"({"pr_number":2})"));
  EXPECT_EQ(pulls().size(), 2u);
  EXPECT_EQ(task(tree)["pr_number"], 2);
}

// The server's base branch renamed: health says so, and check-in, reset and revert refuse with
// the branch's name and what to fix, changing nothing (the lock stays with the file).
TEST_F(Guards, ABaseBranchGoneFromTheServerIsNamed) {
  auto id = start("Hero");
  check_out(id, "art/hero.psd");
  write_file(work() / "art" / "hero.psd", "hero, painted");
  stub_.control("POST", "/repos/alice/game/branches/rename", {{"from", "main"}, {"to", "trunk"}});

  // Health does not ask the server: it knows only what the last contact with it said.
  EXPECT_EQ(ok("GET", "/repos/alice/game/health")["base_missing"], nullptr);
  const std::string refusal =
      "config error: the base branch 'main' of alice/game is not on the server. Nothing was "
      "changed. Set base_branch for alice/game in config.toml to the branch the project uses "
      "now, then restart Brindle.";
  const std::string before_head = head(), before_status = status();
  check_in_refused(id, refusal);
  auto reset = send("POST", "/repos/alice/game/reset");
  EXPECT_EQ(reset.status, 400);
  EXPECT_EQ(error_of(reset), refusal);

  // Without the branch as last fetched, a revert has nothing to restore from.
  git(work(), {"fetch", "-q", "--prune", "origin"});
  auto revert = send("POST", "/tasks/" + id + "/revert", R"({"paths":["art/hero.psd"]})");
  EXPECT_EQ(revert.status, 400);
  EXPECT_EQ(error_of(revert), refusal);
  // The revert's fetch found the branch gone, and the server's default branch now.
  EXPECT_EQ(ok("GET", "/repos/alice/game/health")["base_missing"],
            json::parse(R"({"branch":"main","server_default_branch":"trunk"})"));

  EXPECT_EQ(branch(), "wip/alice/hero\n");
  EXPECT_EQ(head(), before_head);
  EXPECT_EQ(status(), before_status);
  EXPECT_EQ(remote_heads(), "");
  ASSERT_EQ(stub_.locks("alice/game").size(), 1u);
  EXPECT_EQ(task(id)["files"], json::array({"art/hero.psd"}));
}
