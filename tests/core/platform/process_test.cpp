#include "core/platform/process.hpp"

#include "tests/support/process_list.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using brindle::CoreError;
using brindle::platform::ProcessOutput;
using brindle::platform::ProcessSpec;
using brindle::platform::run_process;
using brindle::platform::spawn_detached;
using brindle::test::gone;
using namespace std::chrono_literals;

namespace {

ProcessSpec sh(std::string script) {
  return {"sh", {"-c", std::move(script)}, {}, {}};
}

brindle::platform::RunLimits within(std::chrono::milliseconds timeout) {
  brindle::platform::RunLimits limits;
  limits.timeout = timeout;
  return limits;
}

brindle::platform::RunLimits stalling_after(std::chrono::milliseconds stall) {
  brindle::platform::RunLimits limits;
  limits.stall = stall;
  return limits;
}

// Our children as /proc lists them, zombies included: the test's only way to see that a child
// nobody waits for any more was reaped after all.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> kids;
  for (const auto& p : brindle::test::list_processes())
    if (p.parent == getpid())
      kids.push_back(p.pid);
  return kids;
}

bool no_children_within(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (children_of_this_process().empty())
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return children_of_this_process().empty();
}

} // namespace

TEST(RunProcess, CapturesBothPipesExitCodeEnvironmentAndFolder) {
  ::setenv("BRINDLE_TEST_INHERITED", "parent", 1);
  ::setenv("BRINDLE_TEST_REPLACED", "parent", 1);
  auto spec = sh("printf 'out:%s:%s:%s' \"$BRINDLE_TEST_INHERITED\" \"$BRINDLE_TEST_REPLACED\" "
                 "\"$(pwd)\"; printf 'err' >&2; exit 3");
  spec.cwd = "/tmp";
  spec.extra_env = {{"BRINDLE_TEST_REPLACED", "child"}};
  auto r = run_process(spec);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out:parent:child:/tmp");
  EXPECT_EQ(r->err, "err");
}

TEST(RunProcess, ChildWritingMegabytesToBothPipesDoesNotStall) {
  // stderr is filled first: a reader that drains stdout before stderr would wait forever.
  auto r = run_process(sh("head -c 4000000 /dev/zero >&2; head -c 3000000 /dev/zero; "
                          "head -c 1000000 /dev/zero >&2"),
                       within(60s));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 5000000u);
}

TEST(RunProcess, ChildGetsDefaultSignalDispositionsAndMask) {
  // The service ignores SIGPIPE and worker threads may block signals; children must not inherit
  // either (a git whose SIGPIPE is ignored keeps writing into a closed pipe).
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto r = run_process({"grep", {"-E", "^(SigIgn|SigBlk)", "/proc/self/status"}, {}, {}});
  std::signal(SIGPIPE, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_TRUE(r) << r.error().display();
  auto mask = [&](const std::string& key) {
    auto at = r->out.find(key + ":\t");
    return at == std::string::npos ? ~0ull
                                   : std::stoull(r->out.substr(at + key.size() + 2), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(mask("SigIgn") & bit(SIGPIPE), 0u) << r->out;
  EXPECT_EQ(mask("SigBlk") & bit(SIGTERM), 0u) << r->out;
}

TEST(RunProcess, StartFailuresAreIoErrors) {
  auto missing = run_process({"brindle-no-such-program", {}, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(missing.error().display(), "program not found");

  auto by_path = run_process({"/nonexistent/tool", {}, {}, {}});
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().display(), "No such file or directory (os error 2)");

  auto bad_folder = run_process({"true", {}, "/nonexistent/folder", {}});
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(bad_folder.error().display(), "No such file or directory (os error 2)");
}

TEST(RunProcess, TimedOutChildIsLeftRunningAndStillReaped) {
  auto started = std::chrono::steady_clock::now();
  auto r = run_process(sh("sleep 2; echo done"), within(100ms));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().display(), "timed out");
  EXPECT_LT(waited, 1500ms);
  // Not killed: still there right after the time-out...
  EXPECT_FALSE(children_of_this_process().empty());
  // ...and once it ends nobody leaves it a zombie.
  EXPECT_TRUE(no_children_within(10s));
}

TEST(RunProcess, TimeoutAlsoCoversAChildThatClosedItsPipes) {
  auto r = run_process(sh("exec >/dev/null 2>&1; sleep 0.5"), within(100ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "timed out");
  EXPECT_TRUE(no_children_within(10s));
}

TEST(RunProcess, AStalledChildEndsWithEverythingItStarted) {
  brindle::test::TempDir dir;
  std::string pid_file = (dir / "grandchild").string();
  auto started = std::chrono::steady_clock::now();
  auto r = run_process(sh("sleep 30 & echo $! > '" + pid_file + "'; wait"), stalling_after(300ms));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->cut, ProcessOutput::Cut::Stalled);
  EXPECT_FALSE(r->success());
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(no_children_within(10s));
  std::ifstream file(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(file >> grandchild);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!gone(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(grandchild));
}

// Children that take several stall limits in all but never go quiet for one. The limit is ten
// times the children's longest pause, so that a busy machine's slow start of a process is no
// quiet spell.
TEST(RunProcess, AChildThatKeepsWorkingIsNotStopped) {
  for (const char* script : {
           "for i in $(seq 40); do echo $i; sleep 0.1; done",
           // Nothing on its pipes: the work shows as processes started and files read.
           "for i in $(seq 40); do cat /proc/version >/dev/null; sleep 0.1; done",
           // Nothing but processor time, a whole core of it, as a long compression.
           "i=0; while [ $i -lt 4000000 ]; do i=$((i+1)); done",
       }) {
    auto r = run_process(sh(script), stalling_after(1s));
    ASSERT_TRUE(r) << script << ": " << r.error().display();
    EXPECT_EQ(r->cut, ProcessOutput::Cut::None) << script;
    EXPECT_EQ(r->exit_code, 0) << script;
  }
}

// git's HTTP helper waiting for a server that took a push and never answers wakes up many
// times a second, for a few percent of a core; that is no progress.
TEST(RunProcess, AChildThatOnlyWakesUpToPollIsStopped) {
  auto poller = ProcessSpec{"python3",
                            {"-c", "import time\n"
                                   "while True:\n"
                                   "    t = time.perf_counter()\n"
                                   "    while time.perf_counter() - t < 0.0003: pass\n"
                                   "    time.sleep(0.01)\n"},
                            {},
                            {}};
  auto limits = stalling_after(1500ms);
  // A watch fooled by the polling ends it here instead, as Overran, and fails the test.
  limits.deadline = 60s;
  auto r = run_process(poller, limits);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->cut, ProcessOutput::Cut::Stalled);
  EXPECT_TRUE(no_children_within(10s));
}

// Limits that end a child however much it does: its deadline, and the same failure seen again
// and again. Each ends the child with everything it started.
TEST(RunProcess, ABusyChildIsEndedAtItsDeadlineOrWhenItKeepsFailing) {
  brindle::test::TempDir dir;
  std::string pid_file = (dir / "grandchild").string();
  struct Case {
    std::string script;
    brindle::platform::RunLimits limits;
    ProcessOutput::Cut cut;
    int exit_code;
  };
  brindle::platform::RunLimits deadline;
  deadline.deadline = 700ms;
  deadline.stall = 400ms;
  brindle::platform::RunLimits failing;
  failing.failure_line = "refused\n";
  // The line arrives cut in two, with other text between the lines.
  const std::string refusing = "sleep 30 & echo $! > '" + pid_file +
                               "'; while true; do printf 'ref' >&2; sleep 0.05; "
                               "printf 'used\\nretrying\\n' >&2; done";
  for (const auto& c : {
           // Output every 0.1 s is progress, and goes on past the stall limit, not the deadline.
           Case{"sleep 30 & echo $! > '" + pid_file + "'; while true; do echo x; sleep 0.1; done",
                deadline, ProcessOutput::Cut::Overran, -1},
           Case{refusing, failing, ProcessOutput::Cut::KeptFailing, -1},
           // Fewer failures than the limit: the run ends as the child does.
           Case{"printf 'refused\\nrefused\\n' >&2; exit 4", failing, ProcessOutput::Cut::None, 4},
       }) {
    std::filesystem::remove(pid_file);
    auto started = std::chrono::steady_clock::now();
    auto r = run_process(sh(c.script), c.limits);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << c.script << ": " << r.error().display();
    EXPECT_EQ(r->cut, c.cut) << c.script;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_LT(took, 10s) << c.script;
    if (c.cut == ProcessOutput::Cut::KeptFailing) {
      EXPECT_EQ(brindle::platform::failure_text("refuser", *r, c.limits),
                "refuser failed the same way 3 times and was stopped");
    }
    if (c.cut == ProcessOutput::Cut::Overran) {
      EXPECT_EQ(brindle::platform::failure_text("talker", *r, c.limits),
                "talker did not finish within 0.7 s and was stopped");
    }
    std::ifstream file(pid_file);
    pid_t grandchild = 0;
    if (file >> grandchild) {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!gone(grandchild) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(gone(grandchild)) << c.script;
    }
    EXPECT_TRUE(no_children_within(10s)) << c.script;
  }
}

TEST(RunProcess, OutputBeyondItsCapStopsTheRunAtOnce) {
  struct Case {
    const char* script;
    ProcessOutput::Cut cut;
  };
  for (auto [script, cut] : {Case{"yes", ProcessOutput::Cut::TooMuchOut},
                             Case{"yes >&2", ProcessOutput::Cut::TooMuchErr}}) {
    brindle::platform::RunLimits limits;
    limits.max_out = 64 * 1024;
    limits.max_err = 32 * 1024;
    auto r = run_process(sh(script), limits);
    ASSERT_TRUE(r) << script << ": " << r.error().display();
    EXPECT_EQ(r->cut, cut) << script;
    EXPECT_LE(r->out.size(), limits.max_out);
    EXPECT_LE(r->err.size(), limits.max_err);
    // Its pipe closed, the child ends on its next write and is reaped.
    EXPECT_TRUE(no_children_within(10s)) << script;
  }
}

TEST(RunProcess, AChildLeftRunningAfterItsTimeoutIsStillEndedOnceItStalls) {
  auto limits = within(100ms);
  limits.stall = 300ms;
  auto r = run_process(sh("sleep 30"), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "timed out");
  EXPECT_FALSE(children_of_this_process().empty());
  EXPECT_TRUE(no_children_within(10s));
}

// A stopping program leaves nothing behind: neither the children it still waits for, nor those
// it stopped waiting for, nor anything they started; and it starts nothing more. Run in a
// process of its own, since nothing starts there afterwards.
TEST(EndAllChildrenDeathTest, EndsEveryChildWithAllItStartedAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brindle::test::TempDir dir;
  auto scenario = [&] {
    std::string waited = (dir / "waited").string(), left = (dir / "left").string();
    auto fail = [](const char* why) {
      std::fputs(why, stderr);
      std::_Exit(1);
    };
    // One run waits with no limit at all; the other was let go after its time-out.
    std::thread waiting([&] {
      auto r = run_process(sh("sleep 60 & echo $! > '" + waited + "'; wait"));
      if (!r || r->exit_code != -1)
        fail("the waited-for run did not end by a signal\n");
    });
    auto let_go = run_process(sh("sleep 60 & echo $! > '" + left + "'; wait"), within(300ms));
    if (let_go)
      fail("the run let go did not time out\n");
    auto grandchild = [](const std::string& file) {
      pid_t pid = 0;
      for (int i = 0; i < 500 && pid == 0; ++i) {
        std::ifstream in(file);
        if (!(in >> pid))
          std::this_thread::sleep_for(10ms);
      }
      return pid;
    };
    pid_t first = grandchild(waited), second = grandchild(left);
    if (first == 0 || second == 0)
      fail("a child did not start its grandchild\n");
    auto ended = brindle::platform::end_all_children(1s);
    waiting.join();
    if (ended.size() != 2)
      fail("not both children were reported ended\n");
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!(gone(first) && gone(second)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (!gone(first) || !gone(second))
      fail("a grandchild outlived the stop\n");
    auto refused = run_process(sh("true"));
    if (refused || refused.error().display() != "the service is stopping")
      fail("a child started after the stop\n");
    std::fputs("stopped cleanly\n", stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "stopped cleanly");
}

TEST(SpawnDetached, ChildRunsAndIsReaped) {
  brindle::test::TempDir dir;
  std::string marker = (dir / "ran").string();
  ASSERT_TRUE(spawn_detached(sh("sleep 0.2; touch '" + marker + "'")));
  EXPECT_TRUE(no_children_within(10s));
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);

  auto missing = spawn_detached({"brindle-no-such-program", {}, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "program not found");
}
