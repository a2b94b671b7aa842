#include "core/lfs/lfs_cli.hpp"

#include "tests/support/canned_http_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/silent_terminal.hpp"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brindle;
using brindle::test::GiteaStub;
using brindle::test::TempDir;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// Reading git-lfs output

// The default remote's endpoint, the one lock commands use; another remote's is not it.
TEST(LfsEnv, NamesTheEndpointLockCommandsUse) {
  const std::pair<std::string, std::string> cases[] = {
      {"git-lfs/3.3.0 (GitHub; linux amd64; go 1.19.8)\ngit version 2.39.2\n\n"
       "Endpoint=http://127.0.0.1:9/alice/game.git/info/lfs (auth=none)\n"
       "LocalWorkingDir=/w\n",
       "http://127.0.0.1:9/alice/game.git/info/lfs"},
      {"Endpoint (bob)=https://x.example/bob/other.git/info/lfs (auth=basic)\n"
       "Endpoint=https://host.example/alice/game.git/info/lfs (auth=none)\n"
       "  SSH=git@host.example:alice/game.git\n",
       "https://host.example/alice/game.git/info/lfs"},
      {"Endpoint=https://x.example/o/n\n", "https://x.example/o/n"},
  };
  for (const auto& [env, endpoint] : cases)
    EXPECT_EQ(parse_lfs_env_endpoint(env).value(), endpoint) << env;
  auto none = parse_lfs_env_endpoint("git-lfs/3.3.0\nLocalWorkingDir=\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::Lfs);
}

TEST(LockListing, ReadsLocksInOrder) {
  struct Case {
    std::string output;
    std::vector<Lock> expected;
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {" []\n", {}},
      {R"([{"id":"1","path":"Art/hero.psd","owner":{"name":"alice"},"locked_at":"2025-01-05T14:03:07Z"},
          {"id":"2","path":"B\u00fchne.psd","owner":{"name":"bob","id":9},"locked_at":null,"extra":[1]},
          {"id":"3","path":"-x.psd","owner":{"name":"carol"}}])",
       {{"1", "Art/hero.psd", "alice", "2025-01-05T14:03:07Z"},
        {"2", "B\xC3\xBChne.psd", "bob", std::nullopt},
        {"3", "-x.psd", "carol", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto r = parse_locks_output(c.output);
    ASSERT_TRUE(r) << c.output << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.output;
  }
}

TEST(LockListing, AnyMalformedLockFailsTheWholeListing) {
  struct Case {
    std::string output;
    std::string names; // what the message must mention
  };
  const std::vector<Case> cases = {
      {R"([{"id":"1","path":"a"}])", "missing field `owner`"},
      {R"([{"id":"1","path":"a","owner":{}}])", "missing field `name`"},
      {R"([{"id":"1","id":"2","path":"a","owner":{"name":"x"}}])", "duplicate field `id`"},
      {R"([{"id":1,"path":"a","owner":{"name":"x"}}])", "invalid type"},
      {R"([{"id":"1","path":"a","owner":{"name":"x"},"locked_at":5}])", "invalid type"},
      {R"({"id":"1","path":"a","owner":{"name":"x"}})", "invalid type"},
      {R"([5])", "expected struct RawLock"},
      {R"([{"id":"1","path":"a","owner":"bob"}])", "expected struct RawOwner"},
      {R"([] trailing)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_locks_output(c.output);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json) << c.output;
    EXPECT_THAT(r.error().display(), HasSubstr(c.names)) << c.output;
  }
}

TEST(LockListing, TheListingForPeopleMustShowExactlyTheLocksRead) {
  const Lock hero{"1", "Art/hero.psd", "bob", "2025-01-05T14:03:07Z"};
  const Lock odd{"22", "dir/sp ace  /t\tab.psd", "Carol.Smith_2", std::nullopt};
  const Lock trailing{"3", "\xC3\xBCn/trailing .psd ", "al", std::nullopt};
  // A path made to look like the end of another lock's line and the start of the next.
  const Lock crafted{"8", "x\tbob\tID:7\ny", "carol", std::nullopt};
  // As git-lfs 3.3 prints them: padded to the longest path and owner, in bytes.
  const std::string hero_line = "Art/hero.psd          \tbob          \tID:1\n";
  const std::string odd_line = "dir/sp ace  /t\tab.psd\tCarol.Smith_2\tID:22\n";
  const std::string trailing_line = "\xC3\xBCn/trailing .psd    \tal           \tID:3\n";
  const std::string three = hero_line + odd_line + trailing_line;
  const std::string unsorted = odd_line + hero_line + trailing_line;
  struct Case {
    const char* what;
    std::string listing;
    std::vector<Lock> locks;
    bool shows;
  };
  const Case cases[] = {
      {"no locks", "", {}, true},
      {"one lock", "Art/hero.psd\tbob\tID:1\n", {hero}, true},
      {"padded, with tabs and spaces in paths", three, {hero, odd, trailing}, true},
      {"Windows line ends", "Art/hero.psd\tbob\tID:1\r\n", {hero}, true},
      {"a lock the copy lacks", three, {hero, odd}, false},
      {"a lock the listing lacks", "Art/hero.psd\tbob\tID:1\n", {hero, odd}, false},
      {"sorted by path", three, {trailing, odd, hero}, true},
      {"in the order read", unsorted, {odd, hero, trailing}, true},
      {"in neither order", unsorted, {hero, trailing, odd}, false},
      {"another owner", "Art/hero.psd\tcarol\tID:1\n", {hero}, false},
      {"another id", "Art/hero.psd\tbob\tID:2\n", {hero}, false},
      {"a longer id", "Art/hero.psd\tbob\tID:12\n", {hero}, false},
      {"a crafted path, read whole", "x\tbob\tID:7\ny\tcarol\tID:8\n", {crafted}, true},
      {"a crafted path, taken for two locks",
       "x\tbob\tID:7\ny\tcarol\tID:8\n",
       {{"7", "x", "bob", std::nullopt}},
       false},
      {"no locks, but the listing shows one", "Art/hero.psd\tbob\tID:1\n", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listing_shows(c.listing, c.locks), c.shows) << c.what;
}

TEST(LockOutput, OneObjectOrTheFirstOfAnArray) {
  const std::string lock_a =
      R"({"id":"1","path":"a.psd","owner":{"name":"alice"},"locked_at":null})";
  const std::string lock_b = R"({"id":"2","path":"b.psd","owner":{"name":"alice"}})";
  const RawLock a{"1", "a.psd", {"alice"}, std::nullopt};

  for (const auto& output : {"\n  " + lock_a, lock_a + "\n", "[" + lock_a + "," + lock_b + "]"}) {
    auto r = parse_lock_output(output);
    ASSERT_TRUE(r) << output << ": " << r.error().display();
    EXPECT_EQ(*r, a);
  }

  auto empty_array = parse_lock_output(" [ ]\n");
  ASSERT_FALSE(empty_array);
  EXPECT_EQ(empty_array.error().display(),
            "git-lfs command failed: git lfs lock returned an empty result");

  // Every element must be a valid lock, even those not used.
  for (const auto& bad :
       {std::string(), std::string("  \n"), "[" + lock_a + ",{}]", std::string("{\"id\":\"1\"}")}) {
    auto r = parse_lock_output(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Real git-lfs against the Gitea stand-in

namespace {

class LfsAgainstServer : public ::testing::Test {
protected:
  void SetUp() override {
    brindle::test::use_isolated_git_home(tmp / "home");
    stub.create_repo("team/game", {{{"Art/hero.psd", "hero"},
                                    {"-x.psd", "dash"},
                                    {"B\xC3\xBChne.psd", "stage"},
                                    {"readme.md", "hello"}},
                                   {"*.psd"}});
    brindle::test::clone_from_stub(stub, "team/game", work);
  }

  TempDir tmp;
  GiteaStub stub{"alice"};
  std::filesystem::path work = tmp / "work";
  LfsCli lfs{work};
};

} // namespace

TEST_F(LfsAgainstServer, LockListAndUnlockOddPaths) {
  // A leading "-" must not be read as an option; non-ASCII names must arrive unmangled.
  for (const std::string path : {"Art/hero.psd", "-x.psd", "B\xC3\xBChne.psd"}) {
    auto locked = lfs.lock(path);
    ASSERT_TRUE(locked) << path << ": " << locked.error().display();
    EXPECT_EQ(locked->path, path);
    EXPECT_EQ(locked->owner.name, "alice");
    EXPECT_FALSE(locked->id.empty());
    EXPECT_TRUE(locked->locked_at.has_value());
  }
  std::vector<std::string> on_server;
  for (const auto& l : stub.locks("team/game"))
    on_server.push_back(l["path"]);
  EXPECT_THAT(on_server,
              ::testing::UnorderedElementsAre("Art/hero.psd", "-x.psd", "B\xC3\xBChne.psd"));

  auto listed = lfs.list_locks();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& l : *listed) {
    EXPECT_EQ(l.owner, "alice");
    EXPECT_TRUE(l.locked_at.has_value());
  }

  for (const std::string path : {"-x.psd", "B\xC3\xBChne.psd", "Art/hero.psd"}) {
    auto r = lfs.unlock(path, false);
    ASSERT_TRUE(r) << path << ": " << r.error().display();
  }
  EXPECT_TRUE(stub.locks("team/game").empty());
  auto none = lfs.list_locks();
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
}

TEST_F(LfsAgainstServer, LocksHeldBySomeoneElse) {
  stub.seed_lock("team/game", "Art/hero.psd", "bob");

  auto listed = lfs.list_locks();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].owner, "bob");
  EXPECT_EQ((*listed)[0].path, "Art/hero.psd");

  // git-lfs's own explanation reaches the error.
  auto taken = lfs.lock("Art/hero.psd");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), CoreError::Kind::Lfs);
  EXPECT_THAT(taken.error().display(), HasSubstr("already created lock"));

  auto refused = lfs.unlock("Art/hero.psd", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Lfs);
  EXPECT_THAT(refused.error().display(), HasSubstr("not allowed to delete this lock"));
  EXPECT_EQ(stub.locks("team/game").size(), 1u);

  auto forced = lfs.unlock("Art/hero.psd", true);
  ASSERT_TRUE(forced) << forced.error().display();
  EXPECT_TRUE(stub.locks("team/game").empty());
}

// git-lfs 3.3's `locks --json` prints "[]" and exits with 0 for each of these answers: read so, the
// colleague's lock would be gone. It keeps no copy of such a listing, though.
TEST_F(LfsAgainstServer, AListingTheServerDidNotAnswerProperlyIsAnError) {
  stub.seed_lock("team/game", "Art/hero.psd", "bob");
  struct Case {
    const char* what;
    nlohmann::json fault;
  };
  const std::string html = "<!DOCTYPE html><html><body>Sign in</body></html>";
  const Case cases[] = {
      {"500", {{"status", 500}}},
      {"502 as text", {{"status", 502}, {"body", "Bad Gateway"}, {"content_type", "text/plain"}}},
      {"503 without a body", {{"status", 503}, {"body", ""}}},
      {"403", {{"status", 403}, {"body", {{"message", "forbidden"}}}}},
      {"404", {{"status", 404}, {"body", {{"message", "not found"}}}}},
      {"a login page", {{"status", 200}, {"body", html}, {"content_type", "text/html"}}},
      {"an error page", {{"status", 500}, {"body", html}, {"content_type", "text/html"}}},
      {"invalid JSON",
       {{"status", 200},
        {"body", R"({"locks": [{"id": "1")"},
        {"content_type", "application/vnd.git-lfs+json"}}},
      {"cut off", {{"hang", "body"}, {"after_bytes", 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fault = c.fault;
    fault["path"] = "/info/lfs/locks$";
    fault["method"] = "GET";
    stub.control("POST", "/faults", fault);
    auto listing = std::async(std::launch::async, [&] { return lfs.list_locks(); });
    if (c.fault.contains("hang")) {
      // Once the answer has stopped half-way, the connection is dropped.
      ASSERT_TRUE(brindle::test::eventually([&] { return stub.held("GET", "/locks$") == 1; }));
      stub.control("DELETE", "/faults");
    }
    auto listed = listing.get();
    // Asked about the path itself, the same: never "free".
    auto at = c.fault.contains("hang") ? Result<std::optional<Lock>>(CoreError::lfs("skipped"))
                                       : lfs.lock_of("Art/hero.psd");
    stub.control("DELETE", "/faults");
    if (c.fault.contains("hang")) {
      // The answer cut off is never read as "no locks": the listing is asked again, and the
      // server, answering again by then, lists its lock.
      ASSERT_TRUE(listed) << listed.error().display();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].owner, "bob");
      continue;
    }
    ASSERT_FALSE(listed) << "listed " << listed->size() << " locks";
    EXPECT_EQ(listed.error().kind(), CoreError::Kind::Lfs);
    EXPECT_THAT(listed.error().display(), HasSubstr("Error while retrieving locks"));
    ASSERT_FALSE(at) << "found " << (*at ? (*at)->owner : "no lock");
    EXPECT_EQ(at.error().kind(), CoreError::Kind::Lfs);

    // Once the server answers again, the listing is whole.
    auto again = lfs.list_locks();
    ASSERT_TRUE(again) << again.error().display();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].owner, "bob");
    EXPECT_EQ((*again)[0].locked_at, stub.locks("team/game")[0]["locked_at"]);
  }
}

// One git-lfs run, one request to the server, for every listing it can trust: empty or not, in a
// linked worktree too. Where git-lfs keeps its files elsewhere the listing still holds, through
// two runs.
TEST_F(LfsAgainstServer, AListingIsOneServerRequestWhereverTheCopyIs) {
  brindle::test::git(work, {"worktree", "add", "-q", (tmp / "linked").string()});
  auto elsewhere = tmp / "elsewhere";
  brindle::test::clone_from_stub(stub, "team/game", elsewhere);
  brindle::test::git(elsewhere, {"config", "lfs.storage", (tmp / "lfs-storage").string()});
  struct Case {
    const char* what;
    std::filesystem::path copy;
    std::size_t requests;
  };
  const Case cases[] = {
      {"clone", work, 1}, {"linked worktree", tmp / "linked", 1}, {"lfs.storage", elsewhere, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LfsCli copy(c.copy);
    for (std::size_t held : {0, 2}) {
      auto locks = stub.locks("team/game");
      if (held > locks.size()) {
        stub.seed_lock("team/game", "Art/hero.psd", "bob");
        stub.seed_lock("team/game", "-x.psd", "carol");
      }
      stub.control("DELETE", "/log");
      auto listed = copy.list_locks();
      ASSERT_TRUE(listed) << listed.error().display();
      EXPECT_EQ(listed->size(), held);
      EXPECT_EQ(stub.requests("GET", "/info/lfs/locks").size(), c.requests);
    }
    for (const auto& lock : stub.locks("team/game"))
      stub.control("DELETE", "/repos/team/game/locks/" + lock["id"].get<std::string>());
  }
}

TEST_F(LfsAgainstServer, UnlockById) {
  auto first = lfs.lock("Art/hero.psd");
  ASSERT_TRUE(first) << first.error().display();
  auto given_up = lfs.unlock_id(first->id, false);
  ASSERT_TRUE(given_up) << given_up.error().display();
  // The path is locked again: a new lock, which the old id does not name.
  auto second = lfs.lock("Art/hero.psd");
  ASSERT_TRUE(second) << second.error().display();
  auto gone = lfs.unlock_id(first->id, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CoreError::Kind::Lfs);
  EXPECT_EQ(stub.locks("team/game")[0]["id"], second->id);

  auto theirs = stub.seed_lock("team/game", "-x.psd", "bob")["id"].get<std::string>();
  auto refused = lfs.unlock_id(theirs, false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().display(), HasSubstr("not allowed to delete this lock"));
  ASSERT_TRUE(lfs.unlock_id(theirs, true));
  EXPECT_EQ(stub.locks("team/game").size(), 1u);
}

// Asked about one path, the server answers about that path alone, whatever page it would be on.
TEST_F(LfsAgainstServer, LockOfAsksTheServerAboutThePath) {
  for (int n = 0; n < 30; ++n)
    stub.seed_lock("team/game", "bob/" + std::to_string(n) + ".psd", "bob");
  stub.control("POST", "/repos/team/game/lock_paging", {{"page_size", 10}});
  auto mine = lfs.lock("-x.psd");
  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_EQ(lfs.list_locks()->size(), 31u); // every page followed

  auto at = lfs.lock_of("-x.psd");
  ASSERT_TRUE(at) << at.error().display();
  ASSERT_TRUE(at->has_value());
  EXPECT_EQ((*at)->id, mine->id);
  EXPECT_EQ((*at)->path, "-x.psd");
  EXPECT_EQ((*at)->owner, "alice");
  at = lfs.lock_of("bob/25.psd");
  ASSERT_TRUE(at) << at.error().display();
  ASSERT_TRUE(at->has_value());
  EXPECT_EQ((*at)->owner, "bob");
  at = lfs.lock_of("Art/hero.psd");
  ASSERT_TRUE(at) << at.error().display();
  EXPECT_EQ(*at, std::nullopt);
}

TEST_F(LfsAgainstServer, UnlockingAFileNobodyLockedFails) {
  auto r = lfs.unlock("readme.md", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Lfs);
  EXPECT_FALSE(r.error().detail().empty());
}

TEST_F(LfsAgainstServer, AHungLockListingStopsAtTheStallLimit) {
  LfsCli watched(work, {.child_stall = std::chrono::seconds(1)});
  stub.control("POST", "/faults",
               {{"path", "/info/lfs/locks$"}, {"method", "GET"}, {"hang", "answer"}});
  auto started = std::chrono::steady_clock::now();
  auto listed = watched.list_locks();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(),
            "git-lfs command failed: git lfs locks made no progress for 1 s and was stopped");
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(brindle::test::no_child_processes_within(std::chrono::seconds(10), "git"));
}

// The lock commands' deadline is for a round trip to the server. Reading the endpoint asks
// git-lfs for configuration only, and a busy machine must not fail every operation there.
TEST_F(LfsAgainstServer, OnlyLockCommandsAreHeldToTheLockDeadline) {
  LfsCli hurried(work, {.lock_command = std::chrono::milliseconds(1)});
  auto endpoint = hurried.lock_endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  EXPECT_EQ(*endpoint, stub.clone_url("team/game") + "/info/lfs");
  auto listed = hurried.list_locks();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().display(),
              HasSubstr("git lfs locks did not finish within 0.001 s and was stopped"));
}

TEST_F(LfsAgainstServer, ASlowButMovingLockListingIsNotStopped) {
  stub.seed_lock("team/game", "Art/hero.psd", "bob");
  stub.control("POST", "/faults",
               {{"path", "/info/lfs/locks$"},
                {"method", "GET"},
                {"trickle", {{"interval_ms", 100}, {"bytes", 12}}}});
  LfsCli watched(work, {.child_stall = std::chrono::seconds(1)});
  auto started = std::chrono::steady_clock::now();
  auto listed = watched.list_locks();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].owner, "bob");
}

TEST(LfsCliErrors, GitMissingFromPathIsAnIoError) {
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  LfsCli lfs(empty.path());
  auto list = lfs.list_locks();
  auto lock = lfs.lock("a.psd");
  auto unlock = lfs.unlock("a.psd", true);
  ASSERT_FALSE(list);
  ASSERT_FALSE(lock);
  ASSERT_FALSE(unlock);
  for (const CoreError* e : {&list.error(), &lock.error(), &unlock.error()}) {
    EXPECT_EQ(e->kind(), CoreError::Kind::Io);
    EXPECT_EQ(e->display(), "program not found");
  }
}

// git-lfs asks for a password through git, on the terminal the service may have been started
// from; nobody answers there, so a lock on a server that wants credentials fails at once rather
// than waiting for the stall limit.
TEST(LfsCliErrors, AServerThatAsksForCredentialsFailsTheCommandAtOnce) {
  TempDir tmp;
  brindle::test::use_isolated_git_home(tmp / "home");
  brindle::test::CannedHttpServer server([](const brindle::test::CannedRequest&) {
    return brindle::test::CannedResponse(401, "", {{"WWW-Authenticate", "Basic realm=\"Gitea\""}});
  });
  auto work = tmp / "work";
  brindle::test::git(tmp.path(), {"init", "-q", work.string()});
  brindle::test::git(work, {"remote", "add", "origin", server.base_url() + "/team/game.git"});
  LfsCli lfs(work, {.child_stall = std::chrono::seconds(10)});

  auto answer = brindle::test::on_silent_terminal(
      [&] {
        auto locked = lfs.lock("Art/hero.psd");
        return locked ? std::string("locked") : locked.error().display();
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(answer) << "git-lfs waited for an answer on the terminal";
  EXPECT_THAT(*answer, ::testing::StartsWith("git-lfs command failed: "));
  EXPECT_THAT(*answer, HasSubstr("credentials"));
  EXPECT_THAT(*answer, ::testing::Not(HasSubstr("made no progress")));

  // Listing exits with 0 and an empty list there; the credential failure it printed must not
  // pass for "nobody holds a lock".
  brindle::test::git(work, {"-c", "user.name=a", "-c", "user.email=a@example.com", "commit", "-q",
                            "--allow-empty", "-m", "first"});
  auto listed = brindle::test::on_silent_terminal(
      [&] {
        auto locks = lfs.list_locks();
        return locks ? "listed " + std::to_string(locks->size()) : locks.error().display();
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(listed) << "git-lfs waited for an answer on the terminal";
  EXPECT_THAT(*listed, ::testing::StartsWith("git-lfs command failed: fatal: "));
}
