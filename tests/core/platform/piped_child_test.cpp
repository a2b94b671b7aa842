/*
 * Runs small shell scripts as piped children and checks the events they produce, the signals and
 * environment they start with, and how kills and failed starts are reported. A test writes its
 * script to a temporary folder, spawns it by absolute path and reads events until none are left.
 * The Terminated event carries the exit code or the signal, which is how a test learns the way its
 * child ended.
 */
#include "core/platform/piped_child.hpp"

#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using brindle::platform::ChildEvent;
using brindle::platform::spawn_piped;
using namespace std::chrono_literals;

namespace {

struct Script {
  brindle::test::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path path = dir / "child";
  explicit Script(const std::string& body) {
    // The unnamed stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

// Blocks until the event stream ends, so a caller must first make sure that its child will end.
std::vector<ChildEvent> drain(brindle::platform::ChildEvents& events) {
  std::vector<ChildEvent> all;
  while (auto e = events.next())
    all.push_back(std::move(*e));
  return all;
}

} // namespace

TEST(PipedChild, DeliversBothStreamsLineByLineThenTheExit) {
  Script script("printf 'one\\ntwo\\r\\n'; printf 'warn\\n' >&2; printf 'tail'; "
                "read line; exit 3\n");
  auto child = spawn_piped(script.path);
  ASSERT_TRUE(child) << child.error().display();
  child->handle.reset(); // closing our end of stdin lets `read` return
  // The streams are collected apart because the order between two pipes is not fixed; only the
  // order within each is checked.
  std::vector<std::string> out, err;
  std::optional<int> code;
  for (const auto& e : drain(*child->events)) {
    if (e.kind == ChildEvent::Kind::Stdout)
      out.push_back(e.bytes);
    if (e.kind == ChildEvent::Kind::Stderr)
      err.push_back(e.bytes);
    if (e.kind == ChildEvent::Kind::Terminated)
      code = e.exit_code;
  }
  // Line ends are kept as sent, "\r\n" included, and the last piece arrives even without one.
  EXPECT_EQ(out, (std::vector<std::string>{"one\n", "two\r\n", "tail"}));
  EXPECT_EQ(err, std::vector<std::string>{"warn\n"});
  EXPECT_EQ(code, 3);
}

TEST(PipedChild, StartsWithDefaultSignalsAndOurEnvironment) {
  // The shell signals itself: were SIGPIPE still ignored, it would carry on, exit normally and
  // report no signal.
  Script script("kill -s PIPE $$; echo survived\n");
  ::setenv("BRINDLE_PIPED_TEST", "inherited value", 1);
  std::signal(SIGPIPE, SIG_IGN); // as the desktop may; the child must not inherit it
  Script env_script("echo \"$BRINDLE_PIPED_TEST\"; pwd\n");
  auto child = spawn_piped(script.path);
  ASSERT_TRUE(child);
  std::optional<int> signal;
  for (const auto& e : drain(*child->events))
    if (e.kind == ChildEvent::Kind::Terminated)
      signal = e.signal;
  EXPECT_EQ(signal, SIGPIPE);

  auto env_child = spawn_piped(env_script.path);
  ASSERT_TRUE(env_child);
  std::vector<std::string> out;
  for (const auto& e : drain(*env_child->events))
    if (e.kind == ChildEvent::Kind::Stdout)
      out.push_back(e.bytes);
  EXPECT_EQ(out, (std::vector<std::string>{"inherited value\n",
                                           std::filesystem::current_path().string() + "\n"}));
  std::signal(SIGPIPE, SIG_DFL);
}

TEST(PipedChild, KillEndsOnlyOurLiveChild) {
  // With exec, sleep takes over the shell's process, so no second process is left holding the
  // pipes open after the kill.
  Script script("echo started; exec sleep 30\n");
  auto child = spawn_piped(script.path);
  ASSERT_TRUE(child);
  // Waiting for this line proves that the script is running before it is killed.
  auto first = child->events->next();
  ASSERT_TRUE(first && first->bytes == "started\n");
  ASSERT_TRUE(child->handle->kill());
  std::optional<int> signal;
  for (const auto& e : drain(*child->events))
    if (e.kind == ChildEvent::Kind::Terminated)
      signal = e.signal;
  EXPECT_EQ(signal, SIGKILL);
  // Reaped by now: a second kill must not reach whatever process got the id since.
  EXPECT_TRUE(child->handle->kill());
}

TEST(PipedChild, ReportsWhyAProgramCannotStart) {
  auto missing = spawn_piped("/nonexistent/brindled");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  auto relative = spawn_piped("brindled");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().display().find("not an absolute path"), std::string::npos);
}

TEST(PipedChild, LeavesOutTheVariablesItIsToldToUnset) {
  ::setenv("BRINDLE_PIPED_KEPT", "kept", 1);
  ::setenv("BRINDLE_PIPED_UNSET", "ours only", 1);
  ::setenv("BRINDLE_PIPED_UNSET_TOO", "", 1);
  // The form ${X-none} gives "none" only for an unset variable. BRINDLE_PIPED_UNSET_TOO is set but
  // empty, so if it were passed on, the line would end in "none:" and not "none:none".
  Script script("echo \"${BRINDLE_PIPED_KEPT-none}:${BRINDLE_PIPED_UNSET-none}:"
                "${BRINDLE_PIPED_UNSET_TOO-none}\"\n");
  // The last name is in no environment here: unsetting it must do no harm.
  auto child = spawn_piped(
      script.path, {"BRINDLE_PIPED_UNSET", "BRINDLE_PIPED_UNSET_TOO", "BRINDLE_PIPED_NEVER_SET"});
  ASSERT_TRUE(child) << child.error().display();
  std::vector<std::string> out;
  for (const auto& e : drain(*child->events))
    if (e.kind == ChildEvent::Kind::Stdout)
      out.push_back(e.bytes);
  EXPECT_EQ(out, std::vector<std::string>{"kept:none:none\n"});
  // Only the child goes without them.
  EXPECT_STREQ(std::getenv("BRINDLE_PIPED_UNSET"), "ours only");
}
