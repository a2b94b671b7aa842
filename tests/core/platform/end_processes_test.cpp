#include "core/platform/end_processes.hpp"
#include "core/platform/piped_child.hpp"

#include "tests/support/temp_dir.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using brindle::platform::ChildEvent;
using namespace std::chrono_literals;

namespace {

// A program of the given name that runs until it is ended.
struct NamedSleeper {
  brindle::test::TempDir dir;
  std::filesystem::path path;
  brindle::platform::SpawnedChild child;

  // `on_term`: what the program does when asked to stop, as a trap action ("" ignores it); by
  // default it ends there.
  explicit NamedSleeper(const std::string& name, std::optional<std::string> on_term = {})
      : path(dir / name) {
    std::ofstream(path) << "#!/bin/sh\n"
                        << (on_term ? "trap '" + *on_term + "' TERM\n" : "")
                        << "echo up\nwhile :; do sleep 0.1; done\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto spawned = brindle::platform::spawn_piped(path);
    EXPECT_TRUE(spawned) << spawned.error().display();
    child = std::move(*spawned);
    auto first = child.events->next(); // running its own program by now
    EXPECT_TRUE(first && first->bytes == "up\n");
  }
  ~NamedSleeper() { (void)child.handle->kill(); }
  // How it ended: the signal, or none while it still runs after `wait`.
  std::optional<int> ended_by() {
    std::optional<int> signal;
    while (auto e = child.events->next())
      if (e->kind == ChildEvent::Kind::Terminated)
        return e->signal;
    return signal;
  }
};

} // namespace

// Names of this test run only: other runs on the machine may have services of their own.
const std::string sleeper_name = "ep" + std::to_string(::getpid());

TEST(EndProcesses, EndsEveryProcessOfThatNameAndNoOther) {
  NamedSleeper a(sleeper_name), b(sleeper_name), other(sleeper_name + "x");
  const auto start = std::chrono::steady_clock::now();
  brindle::platform::end_processes_named(sleeper_name, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(a.ended_by(), SIGTERM);
  EXPECT_EQ(b.ended_by(), SIGTERM);
  // The other one is still running: it answers a kill of our own.
  ASSERT_TRUE(other.child.handle->kill());
  EXPECT_EQ(other.ended_by(), SIGKILL);
}

TEST(EndProcesses, AskedFirstSoThatAnOrderlyStopRunsAndForcedAfterHalfTheBound) {
  NamedSleeper orderly(sleeper_name, "echo tidied; exit 0"), deaf(sleeper_name, "");
  const auto start = std::chrono::steady_clock::now();
  brindle::platform::end_processes_named(sleeper_name, 2s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  std::string said;
  while (auto e = orderly.child.events->next()) {
    said += e->bytes;
    if (e->kind == ChildEvent::Kind::Terminated) {
      EXPECT_EQ(e->exit_code, 0);
    }
  }
  EXPECT_EQ(said, "tidied\n");
  EXPECT_EQ(deaf.ended_by(), SIGKILL);
}

TEST(EndProcesses, ReturnsAtOnceWhenNothingRuns) {
  const auto start = std::chrono::steady_clock::now();
  brindle::platform::end_processes_named(sleeper_name + "none", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
