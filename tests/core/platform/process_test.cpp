#include "core/platform/process.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using brindle::CoreError;
using brindle::platform::ProcessOutput;
using brindle::platform::ProcessSpec;
using brindle::platform::run_process;
using brindle::platform::spawn_detached;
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

// Whether process `pid` is gone (or only waits to be reaped by whoever adopted it).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Our children as /proc lists them, zombies included: the test's only way to see that a child
// nobody waits for any more was reaped after all.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> kids;
  DIR* proc = opendir("/proc");
  if (!proc)
    return kids;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0)
      continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == getpid())
      kids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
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

// Children that take several stall limits in all but never go quiet for one.
TEST(RunProcess, AChildThatKeepsWorkingIsNotStopped) {
  for (const char* script : {
           "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo $i; sleep 0.1; done",
           // Nothing on its pipes: the work shows as processes started and files read.
           "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do cat /proc/version >/dev/null; "
           "sleep 0.1; done",
       }) {
    auto r = run_process(sh(script), stalling_after(400ms));
    ASSERT_TRUE(r) << script << ": " << r.error().display();
    EXPECT_EQ(r->cut, ProcessOutput::Cut::None) << script;
    EXPECT_EQ(r->exit_code, 0) << script;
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
