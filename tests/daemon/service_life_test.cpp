// The service's life outside its requests: how it starts when its standard descriptors are
// closed, what a console nobody reads does to it, and how it stops. The real brindled.
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/process_list.hpp"
#include "tests/support/scratch.hpp"

#include <csignal>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

using namespace brindle::test;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Everything in the process groups that the children of `parent` lead: what the service started
// and what those started in turn, with their command lines.
std::vector<std::pair<pid_t, std::string>> started_by(pid_t parent) {
  auto all = list_processes();
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& leader : all)
    if (leader.parent == parent)
      for (const auto& member : all)
        if (member.group == leader.pid && member.state != 'Z')
          found.emplace_back(member.pid, command_line(member.pid));
  return found;
}

} // namespace

// A stop during a check-in's push: every process the service started ends with it, none is left
// to land the push once the service is gone, and the log says what was cut short. Every signal a
// desktop session sends to stop it: a logout or kill (TERM), Ctrl-C (INT), a closed terminal
// (HUP), the quit key (QUIT).
TEST(ServiceLife, AStopEndsEveryChildAndSaysWhatItCutShort) {
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    TempDir dir;
    GiteaStub stub;
    auto work = set_up_project(dir, stub, {{"art/hero.psd", "hero"}, {"README.md", "game"}});
    ServiceProcess service(dir / "config");
    const std::vector<std::string> auth = {"Authorization: Bearer " + service.token(),
                                           "Content-Type: application/json"};
    std::string id = json::parse(
        http(service.port(), "POST", "/tasks", auth, R"({"repo":"alice/game","name":"Hero pass"})")
            .body)["id"];
    ASSERT_EQ(http(service.port(), "POST", "/tasks/" + id + "/checkout", auth,
                   R"({"paths":["art/hero.psd"]})")
                  .status,
              200);
    write_file(work / "art" / "hero.psd", "hero v2");
    stub.control("POST", "/faults", {{"path", "/git-receive-pack$"}, {"hang", "answer"}});
    auto checkin = std::async(std::launch::async, [&] {
      try {
        return http(service.port(), "POST", "/tasks/" + id + "/checkin", auth,
                    R"({"message":"Hero pass"})")
            .status;
      } catch (const std::exception&) {
        return 0; // the connection ended without an answer
      }
    });

    // Until the push has reached the server and waits for its answer.
    std::vector<std::pair<pid_t, std::string>> children;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      children = started_by(service.pid());
      // Check-in asks the server other things first (its locks, the base branch): only the
      // push's own helper counts.
      auto running = [&](std::string_view what) {
        return std::any_of(children.begin(), children.end(),
                           [&](const auto& p) { return p.second.find(what) != std::string::npos; });
      };
      if (running("push -u origin") && running("remote-http") &&
          !stub.control("GET", "/log")["requests"].empty())
        break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(children,
                ::testing::Contains(::testing::Pair(::testing::_, HasSubstr("push -u origin"))));

    ::kill(service.pid(), signal);
    auto status = service.wait_for_exit(10s);
    ASSERT_TRUE(status) << "still running after the stop";
    EXPECT_EQ(*status, -1) << "ended by the signal, as it would be without taking it";
    for (const auto& [pid, command] : children) {
      auto gone_by = std::chrono::steady_clock::now() + 5s;
      while (!gone(pid) && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(gone(pid)) << command;
    }
    // Its push ended by the stop, the check-in answers with that error, or not at all.
    EXPECT_THAT(checkin.get(), ::testing::AnyOf(0, 500));
    // The server lets go of what it held: nothing the service started is left to finish the push.
    stub.control("DELETE", "/faults");
    EXPECT_EQ(git(work, {"ls-remote", "--heads", "origin", "refs/heads/wip/*"}), "");

    auto log = read_file(service.state_dir() / "brindled.log");
    EXPECT_THAT(log, HasSubstr(" WARN brindled: stopping signal=" + name + "\n"));
    EXPECT_THAT(log, HasSubstr(" WARN brindled: operation cut short operation=\"POST /tasks/" + id +
                               "/checkin\"\n"));
    EXPECT_THAT(log, HasSubstr(" INFO brindled: child process ended cmd=\"git -C " + work.string() +
                               " push -u origin wip/alice/hero-pass\"\n"));
  }
}

// Standard error a pipe nobody drains: the service goes on answering, the file log keeps every
// line, and once the console is read again it says how many lines it left out.
TEST(ServiceLife, AConsoleNobodyReadsHoldsUpNothing) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config", {}, 0, /*read_console=*/false);
  const std::vector<std::string> auth = {"Authorization: Bearer " + service.token()};
  // Each answer is a "request failed" line; the pipe holds a few hundred, the console's queue a
  // thousand.
  constexpr int requests = 3000;
  for (int i = 0; i < requests; ++i) {
    Reply reply;
    ASSERT_NO_THROW(reply = http(service.port(), "GET", "/repos/alice/nowhere/health", auth))
        << "request " << i << " was not answered";
    ASSERT_EQ(reply.status, 404) << "request " << i;
  }
  auto file_lines = [&] {
    auto log = read_file(service.state_dir() / "brindled.log");
    std::size_t n = 0;
    for (auto at = log.find("request failed"); at != std::string::npos;
         at = log.find("request failed", at + 1))
      ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (file_lines() < requests && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(file_lines(), std::size_t(requests));

  service.read_console();
  // Once the console has room again, the next line comes after the notice of what was left out.
  until = std::chrono::steady_clock::now() + 10s;
  while (service.console().find("nobody read them") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    http(service.port(), "GET", "/repos/alice/nowhere/health", auth);
    std::this_thread::sleep_for(50ms);
  }
  auto console = service.console();
  auto notice = console.find(
      " WARN brindled: console lines dropped while nobody read them; brindled.log has them all "
      "dropped=");
  ASSERT_NE(notice, std::string::npos) << console.substr(console.size() - 500);
  auto dropped = std::stoul(console.substr(console.find("dropped=", notice) + 8));
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, std::size_t(requests));
}

// Started with standard input, output and error closed, the service's own files do not take
// their numbers: they point at /dev/null, and the service works as usual.
TEST(ServiceLife, StartsWithItsStandardDescriptorsClosed) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  auto spec = ServiceProcess::spec(dir / "config", {});
  spec.argv.insert(spec.argv.begin(), {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-"});
  spec.read = ChildSpec::Stream::None;
  spec.stop_signal = SIGKILL;
  ChildProcess service(spec);
  auto config = read_file(dir / "config" / "brindle" / "config.toml");
  int port = std::stoi(config.substr(config.find("bind = \"127.0.0.1:") + 18));
  ASSERT_TRUE(service.wait_for_port(port, 20s)) << "brindled did not come up";

  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
  }
  auto token = read_file(dir / "config" / "brindle" / "api-token");
  EXPECT_EQ(http(port, "GET", "/health", {"Authorization: Bearer " + token}).status, 200);
  // The port answers as soon as it is bound; the listening line follows it, through the log's own
  // writer.
  const auto log_file = dir / "config" / "brindle" / "brindled.log";
  EXPECT_TRUE(eventually([&] { return read_file(log_file).find('\n') != std::string::npos; }));
  auto log = read_file(log_file);
  EXPECT_THAT(log, HasSubstr(" INFO brindled: brindle daemon v"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// Two services on one state folder would each save their own tasks over the other's: a second
// one, even with a configuration of its own, is refused before it touches a file there, naming
// the folder and where the first one serves; a first one killed outright frees the folder for the
// next start at once; and of two started together, one serves and the other is refused so.
TEST(ServiceLife, OneServicePerStateFolder) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  write_service_config(dir / "other", ServiceConfig{}); // another address
  const auto state = dir / "config" / "brindle";
  const std::string in_use =
      "Error: state dir " + state.string() + " is in use by another brindled";
  {
    ServiceProcess first(dir / "config");
    const auto token = first.token();
    auto second = ServiceProcess::run_to_exit(
        dir / "config", {{"BRINDLE_CONFIG", (dir / "other" / "brindle" / "config.toml").string()}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.console,
              in_use + "\n\nCaused by:\n    a running brindled listens on 127.0.0.1:" +
                  std::to_string(first.port()) + " (pid " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(first.token(), token);
    EXPECT_EQ(http(first.port(), "GET", "/health", {"Authorization: Bearer " + token}).status, 200);

    ::kill(first.pid(), SIGKILL);
    ASSERT_TRUE(first.wait_for_exit(10s));
  }
  { ServiceProcess next(dir / "config"); }

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ChildProcess a(ServiceProcess::spec(dir / "config", {}));
    ChildProcess b(ServiceProcess::spec(dir / "config", {}));
    ASSERT_TRUE(eventually([&] { return !a.running() || !b.running(); }));
    ChildProcess& refused = a.running() ? b : a;
    ChildProcess& serving = a.running() ? a : b;
    EXPECT_EQ(refused.wait_for_exit(10s), std::optional<int>(1));
    EXPECT_TRUE(refused.output().starts_with(in_use + "\n\nCaused by:\n    a running brindled "))
        << refused.output();
    EXPECT_TRUE(serving.wait_for_output("listening on", 20s)) << serving.output();
    EXPECT_TRUE(serving.running());
  }
}
