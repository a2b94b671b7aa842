// brindled as a whole: start-up and its failures, the token file, the log, the event stream and
// the task routes, each against the real program.
#include "tests/daemon/event_client.hpp"
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/daemon/task_routes.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace brindle::test;
using nlohmann::json;

namespace {

// Gives the permission bits alone, without the file type. The structure starts zeroed, so a path
// that cannot be read yields 0, which matches none of the modes expected below.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A missing file counts as empty too. A test that cares about the difference has to check for
// existence separately, as the one for the missing configuration does.
std::size_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size;
}

// The file copy of a log line is written by the service's background writer, so it can land a
// moment after the console copy that ServiceProcess waits for.
std::string log_with_lines(const std::filesystem::path& log_file, std::size_t lines) {
  std::string log;
  // Waits at most 200 times 25 ms, about five seconds. When the lines do not come, the log is
  // returned as far as it got, so the caller's own expectation fails and can show it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    log = read_file(log_file);
    // Line breaks are counted, not lines, so a last line that is only half written does not end
    // the wait.
    if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return log;
}

} // namespace

TEST(Startup, MissingConfigIsReportedWithItsCause) {
  TempDir dir;
  auto exit = ServiceProcess::run_to_exit(dir / "config");
  auto state = dir / "config" / "brindle";
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.console, "Error: reading config " + (state / "config.toml").string() +
                              "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // Shows how far a start gets without a configuration: the folder and an empty log are there, a
  // token is not. The error went to the console and left the log untouched.
  EXPECT_TRUE(std::filesystem::exists(state / "brindled.log"));
  EXPECT_EQ(size_of(state / "brindled.log"), 0u);
  EXPECT_FALSE(std::filesystem::exists(state / "api-token"));
  // The test did not create this folder, so its mode is the one the service gave it.
  EXPECT_EQ(mode_of(state), 0700u);

  // BRINDLE_CONFIG names the file; set but empty it names nothing.
  auto named = ServiceProcess::run_to_exit(dir / "config", {{"BRINDLE_CONFIG", ""}});
  EXPECT_EQ(named.status, 1);
  // Thirty characters reach exactly to the end of "Caused": 22 up to the space after "config", two
  // line breaks, and the word itself. An empty name leaves nothing between that space and the
  // breaks.
  EXPECT_EQ(named.console.substr(0, 30), "Error: reading config \n\nCaused");
}

TEST(Startup, InvalidConfigIsReportedWithoutContext) {
  TempDir dir;
  write_file(dir / "config" / "brindle" / "config.toml", "user = \"alice\"\n");
  auto exit = ServiceProcess::run_to_exit(dir / "config");
  EXPECT_EQ(exit.status, 1);
  // The prefix is 20 characters long. What follows it is left open here and is printed if the
  // comparison fails.
  EXPECT_EQ(exit.console.substr(0, 20), "Error: config error:") << exit.console;
  EXPECT_EQ(exit.console.find("Caused by"), std::string::npos);

  // Limits that cannot be read, or that would overflow every deadline made from them, stop the
  // start as the configuration does.
  write_service_config(dir / "config", ServiceConfig{});
  // The configuration just written is valid, so the limits alone can stop these starts. The second
  // value is the largest a signed 64-bit integer holds: it can still be read as a number, and is
  // refused for exceeding 86400000 ms, which is one day.
  for (auto [value, error] : std::initializer_list<std::pair<const char*, const char*>>{
           {"stall=1", "unknown limit 'stall'"},
           {"request_header_ms=9223372036854775807",
            "'request_header_ms' must be at most 86400000"},
       }) {
    auto limits = ServiceProcess::run_to_exit(dir / "config", {{"BRINDLE_LIMITS", value}});
    EXPECT_EQ(limits.status, 1) << value;
    EXPECT_EQ(limits.console, std::string("Error: config error: BRINDLE_LIMITS: ") + error + "\n");
  }
}

namespace {

// Runs brindled on a state folder that is a small, full file system of its own (a mount namespace
// with a tmpfs on it): `prepare` runs there first, then the rest of the folder's room is filled.
// None when the system allows no such namespace here.
std::optional<ServiceProcess::Exit> run_on_full_disk(const TempDir& dir,
                                                     const std::string& prepare) {
  // The mount will cover the state folder together with the config.toml in it, so the service is
  // pointed at a copy outside. The copy fails if the target exists, hence one call for each
  // TempDir.
  const std::string config = (dir / "outside.toml").string();
  std::filesystem::copy_file(dir / "config" / "brindle" / "config.toml", config);
  // The plain form needs the right to make a mount namespace; the second adds a user namespace in
  // which the caller is root. Each is tried with `true` first, so that a system that forbids it is
  // told apart from a service that fails.
  for (std::string how : {"-m", "-rm"}) {
    if (std::system(("/usr/bin/unshare " + how + " true 2>/dev/null").c_str()) != 0)
      continue;
    // The filling `cat` ends with an error when no room is left, so a semicolon follows it: with
    // && the program would not be started. `exec` puts the program in the shell's place, which
    // makes the exit status its own.
    auto spec = ServiceProcess::spec(dir / "config", {{"BRINDLE_CONFIG", config}});
    // The program is the script's $0, the state folder its $1.
    spec.argv = {"/usr/bin/unshare",
                 how,
                 "/bin/sh",
                 "-c",
                 "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" && cd \"$1\" && " + prepare +
                     " && { cat /dev/zero >fill 2>/dev/null; exec \"$0\"; }",
                 spec.argv.front(),
                 (dir / "config" / "brindle").string()};
    ChildProcess child(spec);
    auto status = child.wait_for_exit(std::chrono::seconds(20));
    // A hang is thrown and not returned as none, because the caller takes none to mean that the
    // case cannot run on this system.
    if (!status)
      throw std::runtime_error("brindled did not end:\n" + child.output());
    return ServiceProcess::Exit{*status, child.output()};
  }
  return std::nullopt;
}

} // namespace

// A start refused over a state file or folder names it, and what was being done with it, never a
// bare system error: a FIFO (which would hold the start until someone writes to it), /dev/zero
// (read until memory runs out), a folder, a link loop, a file too large for what it holds, a folder
// another service holds, a full disk.
TEST(Startup, StateFilesItCannotUseAreReportedByName) {
  using Setup = std::function<void(const std::filesystem::path& state)>;
  // The old file has to go first: config.toml has been written by the time a setup runs, and
  // mkfifo() fails on a name that exists. The assertion leaves this lambda only, not the test
  // around it.
  auto fifo = [](const char* name) -> Setup {
    return [name](const std::filesystem::path& state) {
      std::filesystem::remove(state / name);
      ASSERT_EQ(::mkfifo((state / name).c_str(), 0600), 0);
    };
  };
  auto folder = [](const char* name) -> Setup {
    return [name](const std::filesystem::path& state) {
      std::filesystem::create_directories(state / name / "inside");
    };
  };
  // The link's target is its own name, resolved within the state folder, so following it never
  // arrives anywhere and the system gives up with error 40.
  auto loop = [](const char* name) -> Setup {
    return [name](const std::filesystem::path& state) {
      std::filesystem::create_symlink(name, state / name);
    };
  };
  // Used below with 4097 and 1024 * 1024 + 1 bytes, each one byte over its limit and so the
  // smallest size that must be refused.
  auto sized = [](const char* name, std::size_t bytes) -> Setup {
    return [name, bytes](const std::filesystem::path& state) {
      write_file(state / name, std::string(bytes, 'a'));
    };
  };
  // Another service's lock, as it leaves the file once it serves.
  int held = -1;
  // The lock belongs to the open descriptor and would end with it, so the descriptor is handed out
  // through `held` and stays open until the service has run. The process number and the address
  // are made up; the expected report repeats them from the file's text.
  auto in_use = [&held](const std::filesystem::path& state) {
    held = ::open((state / "brindled.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string text = "pid 4242\naddress 127.0.0.1:1\n";
    ASSERT_EQ(::write(held, text.data(), text.size()), ssize_t(text.size()));
  };
  // A case with `full_disk` set runs through run_on_full_disk(), which does not receive `env`. A
  // null `setup` leaves the folder with just its config.toml.
  struct Case {
    std::string what;
    Setup setup;
    std::vector<std::pair<std::string, std::string>> env;
    std::string report;                                  // with {} for the state folder
    std::optional<std::string> full_disk = std::nullopt; // the preparation on it
  };
  // The reports come in two shapes. A file refused for its size is named in a single line, as is a
  // FIFO other than config.toml, while a failed system call is given as the cause of the step it
  // broke. The two full-disk cases stop at different steps because the lock file is written before
  // the token.
  const Case cases[] = {
      {"config.toml a FIFO",
       fifo("config.toml"),
       {},
       "Error: reading config {}/config.toml\n\nCaused by:\n    {}/config.toml is not a regular "
       "file\n"},
      {"config /dev/zero",
       nullptr,
       {{"BRINDLE_CONFIG", "/dev/zero"}},
       "Error: reading config /dev/zero\n\nCaused by:\n    /dev/zero is not a regular file\n"},
      {"tasks.json a FIFO", fifo("tasks.json"), {}, "Error: {}/tasks.json is not a regular file\n"},
      {"tasks.json a folder",
       folder("tasks.json"),
       {},
       "Error: loading tasks {}/tasks.json\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"tasks.json a link loop",
       loop("tasks.json"),
       {},
       "Error: loading tasks {}/tasks.json\n\nCaused by:\n    Too many levels of symbolic links "
       "(os error 40)\n"},
      {"api-token a FIFO", fifo("api-token"), {}, "Error: {}/api-token is not a regular file\n"},
      {"api-token a folder",
       folder("api-token"),
       {},
       "Error: reading api token {}/api-token\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"api-token too large",
       sized("api-token", 4097),
       {},
       "Error: {}/api-token is larger than 4 KiB, the most it may hold\n"},
      {"tokens.json a FIFO",
       fifo("tokens.json"),
       {},
       "Error: {}/tokens.json is not a regular file\n"},
      {"tokens.json too large",
       sized("tokens.json", 1024 * 1024 + 1),
       {},
       "Error: {}/tokens.json is larger than 1 MiB, the most it may hold\n"},
      {"the lock file a link",
       loop("brindled.lock"),
       {},
       "Error: locking {}/brindled.lock\n\nCaused by:\n    Too many levels of symbolic links (os "
       "error 40)\n"},
      {"the folder in use",
       in_use,
       {},
       "Error: state dir {} is in use by another brindled\n\nCaused by:\n    a running brindled "
       "listens on 127.0.0.1:1 (pid 4242)\n"},
      {"a full disk",
       nullptr,
       {},
       "Error: locking {}/brindled.lock\n\nCaused by:\n    No space left on device (os error 28)\n",
       "true"},
      // The lock file of an earlier run has room for this one's text.
      {"a full disk with a lock file",
       nullptr,
       {},
       "Error: writing api token {}/api-token\n\nCaused by:\n    No space left on device (os error "
       "28)\n",
       "printf 'pid 1\\n' >brindled.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so that no FIFO, link or lock of one case can decide the
    // outcome of the next.
    TempDir dir;
    auto state = dir / "config" / "brindle";
    write_service_config(dir / "config", ServiceConfig{});
    if (c.setup)
      c.setup(state);
    std::optional<ServiceProcess::Exit> exit;
    if (c.full_disk) {
      exit = run_on_full_disk(dir, *c.full_disk);
      if (!exit) {
        // Reported by hand because GTEST_SKIP() would leave the whole test, and with it the cases
        // still to come.
        std::printf("[ SKIPPED  ] %s: no mount namespace here\n", c.what.c_str());
        continue;
      }
    } else {
      exit = ServiceProcess::run_to_exit(dir / "config", c.env);
    }
    // Closing the descriptor releases the lock. It waits until the service has ended, since the
    // refusal depends on the lock being held.
    if (held >= 0) {
      ::close(held);
      held = -1;
    }
    EXPECT_EQ(exit->status, 1) << exit->console;
    std::string report = c.report;
    // A report can name the folder more than once; the one for the config.toml FIFO does so twice.
    // The search starts over after each replacement and ends because the folder's path contains no
    // "{}" of its own.
    for (auto at = report.find("{}"); at != std::string::npos; at = report.find("{}"))
      report.replace(at, 2, state.string());
    EXPECT_EQ(exit->console, report);
  }
}

TEST(Startup, PortInUseIsReportedAndNothingIsLogged) {
  TempDir dir;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor has to live until the service has tried
  // to bind, or the port would be free again.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto bind = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  ServiceConfig config;
  config.bind = bind;
  write_service_config(dir / "config", config);
  auto exit = ServiceProcess::run_to_exit(dir / "config");
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.console, "Error: binding " + bind +
                              "\n\nCaused by:\n    Address already in use (os error 98)\n");
  EXPECT_EQ(size_of(dir / "config" / "brindle" / "brindled.log"), 0u);
  // The token was published before the bind.
  EXPECT_EQ(mode_of(dir / "config" / "brindle" / "api-token"), 0600u);

  // A bind without a port gets through the reading of the configuration and fails at the same step
  // as a port in use. The 26 characters compared end with the blank line, so the cause is left
  // open.
  ServiceConfig portless;
  portless.bind = "localhost";
  write_service_config(dir / "config", portless);
  auto no_port = ServiceProcess::run_to_exit(dir / "config");
  EXPECT_EQ(no_port.status, 1);
  EXPECT_EQ(no_port.console.substr(0, 26), "Error: binding localhost\n\n") << no_port.console;
}

TEST(Startup, ListeningLineAndTokenFile) {
  TempDir dir;
  ServiceConfig config;
  config.bind = "localhost:" + std::to_string(free_port()); // a name, resolved
  write_service_config(dir / "config", config);
  auto state = dir / "config" / "brindle";
  const std::string kept = "kept-0123456789abcdef0123456789ab";
  // The spaces and the line break test two things at once: the token must be kept, and the file
  // must be rewritten without them, since token() reads the file itself.
  write_file(state / "api-token", "  " + kept + " \n");
  {
    // The block ends this service before the second one starts on the same folder, which would
    // otherwise be refused as in use.
    ServiceProcess service(dir / "config");
    EXPECT_EQ(service.token(), kept);
    EXPECT_EQ(mode_of(state / "api-token"), 0600u);
    auto line = "brindled: brindle daemon v0.2.5 listening on " + config.bind + " (token at " +
                (state / "api-token").string() + ")\n";
    auto log = log_with_lines(state / "brindled.log", 1);
    EXPECT_NE(log.find(" INFO " + line), std::string::npos) << log;
    EXPECT_NE(service.console().find(line), std::string::npos); // NO_COLOR: plain on the console
    EXPECT_EQ(http(service.port(), "GET", "/tasks", {"Authorization: Bearer " + kept}).status, 200);
  }
  // A token that could never pass the check is replaced.
  write_file(state / "api-token", "a,b");
  // A comma separates the entries in the list of subprotocols through which the event stream
  // receives its token, so "a,b" would arrive there as two entries.
  ServiceProcess again(dir / "config");
  EXPECT_EQ(again.token().size(), 36u);
  // The log is appended to, never replaced.
  auto log = log_with_lines(state / "brindled.log", 2);
  // One listening line from each of the two starts.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(Startup, MakesTheStateFolderPrivateAndClearsLeftoverTemporaryFiles) {
  TempDir dir;
  auto state = dir / "config" / "brindle";
  auto shared = dir / "shared"; // where BRINDLE_CONFIG keeps the configuration
  write_service_config(dir / "config", ServiceConfig{});
  std::filesystem::create_directories(shared);
  std::filesystem::copy_file(state / "config.toml", shared / "brindle.toml");
  // Made by the user with the umask's modes, to write config.toml in.
  ::chmod(state.c_str(), 0755);
  ::chmod((state / "config.toml").c_str(), 0644);
  // Saves killed midway left their temporary files; the files beside them are not ours.
  const std::filesystem::path leftovers[] = {
      state / ".config.toml.0123456789ab.tmp", state / ".tasks.json.a1b2c3d4e5f6.tmp",
      state / ".tokens.json.00ff00ff00ff.tmp", state / ".api-token.9e9e9e9e9e9e.tmp",
      state / ".seal.key.abcdefabcdef.tmp",    shared / ".brindle.toml.0123456789ab.tmp"};
  // Near misses of the pattern, a dot, the file's name, twelve hexadecimal digits and ".tmp". The
  // last one has the right form but the wrong folder: the configuration kept in `shared` is called
  // brindle.toml, so a temporary file of config.toml there is somebody else's.
  const std::filesystem::path others[] = {state / "notes.txt", state / ".config.toml.bak",
                                          shared / ".other.toml.0123456789ab.tmp",
                                          shared / ".config.toml.0123456789ab.tmp"};
  for (const auto& file : leftovers)
    write_file(file, "{");
  for (const auto& file : others)
    write_file(file, "mine");

  ServiceProcess service(dir / "config", {{"BRINDLE_CONFIG", (shared / "brindle.toml").string()}});
  EXPECT_EQ(mode_of(state), 0700u);
  // The folder is closed to others, yet the mode the user gave the file inside it stays.
  EXPECT_EQ(mode_of(state / "config.toml"), 0644u);
  for (const auto& file : leftovers)
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  for (const auto& file : others)
    EXPECT_EQ(read_file(file), "mine") << file;
}

TEST(Logs, ServesTheTailOfTheLogLeniently) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  auto log_file = dir / "config" / "brindle" / "brindled.log";
  std::string earlier;
  for (int i = 1; i <= 700; ++i)
    earlier += "old line " + std::to_string(i) + (i == 650 ? " git said \xff\xfe" : "") + "\r\n";
  write_file(log_file, earlier);
  ServiceProcess service(dir / "config");
  auto token = service.token();
  auto reply = http(service.port(), "GET", "/logs", {"Authorization: Bearer " + token});
  ASSERT_EQ(reply.status, 200);
  auto log = json::parse(reply.body).at("log").get<std::string>();
  std::vector<std::string> lines;
  // The condition allows `at` to equal the size, so a line break at the very end would add an
  // empty last line and upset the count below instead of passing unnoticed.
  for (std::size_t at = 0; at <= log.size();) {
    auto end = log.find('\n', at);
    lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 600u);
  EXPECT_EQ(lines.front(), "old line 102");
  EXPECT_EQ(lines[548], "old line 650 git said \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_NE(lines.back().find("listening on"), std::string::npos);
  EXPECT_EQ(http(service.port(), "GET", "/logs").status, 401);
}

TEST(Startup, KeepsServingWhenItsConsoleGoesAway) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config");
  auto token = service.token();
  service.drop_console(); // the desktop quit: writes to standard error now fail
  // A failed request logs a WARN, which tries the console first.
  auto reply = http(service.port(), "POST", "/repos/x/y/reset", {"Authorization: Bearer " + token});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(http(service.port(), "GET", "/health").status, 200);
  // Writing to a pipe that nobody reads raises SIGPIPE, which ends a process by default, so a
  // service that did not guard against it would be gone by now.
  EXPECT_TRUE(service.running());
  std::string log;
  // Waits up to two seconds. The line has to reach the file even though the console, tried before
  // it, could not take it.
  for (int i = 0; i < 100 && log.find("request failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = read_file(service.state_dir() / "brindled.log");
  }
  EXPECT_NE(log.find(" WARN brindled::api: request failed error=not found: repo x/y\n"),
            std::string::npos)
      << log;
}

TEST(EventStream, UpgradesWithTheTokenAndRelaysALockChange) {
  TempDir dir;
  GiteaStub stub;
  // The default interval of an hour would allow no second pass during the test, and it takes a
  // second pass to notice the lock seeded below.
  set_up_project(dir, stub, {{"art/hero.psd", "hero v1"}, {"README.md", "game"}},
                 {.poll_interval_secs = 1});
  ServiceProcess service(dir / "config");
  auto token = service.token();

  // Offering the token alone passes the check but selects no subprotocol.
  EventClient bare(service.port(), token);
  EXPECT_EQ(bare.answer().result_int(), 101);
  EXPECT_EQ(bare.answer().count(boost::beast::http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(bare.answer()["access-control-allow-origin"], "*");

  EventClient client(service.port(), "bearer, " + token);
  // Of the two entries offered the answer picks the fixed word, so the token is not sent back in a
  // header.
  EXPECT_EQ(client.answer()[boost::beast::http::field::sec_websocket_protocol], "bearer");

  // A wrong token never reaches the upgrade.
  EXPECT_THROW(EventClient(service.port(), "bearer, not-the-token"), boost::system::system_error);

  // Let the first pass (which reports nothing) read the locks, then take one behind the service's
  // back.
  ASSERT_TRUE(eventually([&] { return stub.answered("GET", "/info/lfs/locks$") > 0; }));
  stub.seed_lock("alice/game", "art/hero.psd", "bob");
  auto message = client.next(std::chrono::seconds(15));
  EXPECT_EQ(message,
            R"({"type":"LockAcquired","repo":"alice/game","path":"art/hero.psd","owner":"bob"})");
  // This stream was opened before the other, so an equal first message also shows that nothing was
  // sent ahead of the lock's.
  EXPECT_EQ(bare.next(std::chrono::seconds(5)), message); // every stream gets its own copy
}

TEST_F(TaskRoutes, AJourneyThroughTheApi) {
  // Bob's lock is in place before the checkout, so that a single request meets both a free file
  // and a taken one.
  stub_.seed_lock("alice/game", "art/tree.psd", "bob");
  auto call = [this](const std::string& method, const std::string& target,
                     std::optional<std::string> body = std::nullopt) {
    return ok(method, target, std::move(body));
  };

  auto task = call("POST", "/tasks", R"({"repo":"alice/game","name":"Hero pass"})");
  EXPECT_EQ(task["branch"], "wip/alice/hero-pass");
  EXPECT_EQ(task["state"], "Active");
  auto id = task["id"].get<std::string>();

  auto checkout =
      call("POST", "/tasks/" + id + "/checkout", R"({"paths":["art/hero.psd","art/tree.psd"]})");
  // A checkout is not all or nothing: a file held by someone else is listed with its owner, and
  // the free one is locked all the same.
  EXPECT_EQ(checkout, json::parse(R"({"locked":["art/hero.psd"],
                                      "conflicts":[{"path":"art/tree.psd","owner":"bob"}]})"));
  auto tasks = call("GET", "/tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["files"], json::parse(R"(["art/hero.psd"])"));

  auto locks = call("GET", "/repos/alice/game/locks");
  // The list covers the whole repository, so it counts bob's lock beside the one just taken.
  EXPECT_EQ(locks.size(), 2u);
  auto health = call("GET", "/repos/alice/game/health");
  EXPECT_EQ(health["branch"], "wip/alice/hero-pass");
  // The search ignores case: the query is in capitals, the file's name is not.
  EXPECT_EQ(call("GET", "/repos/alice/game/files?q=HERO"), json::parse(R"(["art/hero.psd"])"));
  auto tree = call("GET", "/repos/alice/game/tree?dir=art");
  EXPECT_EQ(tree[0], json::parse(R"({"name":"hero.psd","path":"art/hero.psd","is_dir":false})"));
  EXPECT_EQ(call("GET", "/repos/configured"),
            json::parse(R"([{"base_branch":"main","full_name":"alice/game","path":")" +
                        work().string() + "\"}]"));

  EXPECT_EQ(call("POST", "/tasks/" + id + "/release", R"({"paths":["art/hero.psd"]})"),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("GET", "/repos/alice/game/locks").size(), 1u);
}

TEST_F(TaskRoutes, LocksAreNeverLeftBehind) {
  auto id =
      ok("POST", "/tasks", R"({"repo":"alice/game","name":"Rocks"})")["id"].get<std::string>();

  // Another spelling of a path would be locked under git-lfs's tidied name: it is refused before
  // anything is locked, the good path beside it included.
  auto refused =
      send("POST", "/tasks/" + id + "/checkout", R"({"paths":["art/rock.psd","./art/hero.psd"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"],
            R"(config error: invalid path "./art/hero.psd": "." and ".." are not allowed)");
  // Asks the stub and not the service, which shows that no lock reached the server at all.
  EXPECT_TRUE(stub_.locks("alice/game").empty());
  EXPECT_EQ(ok("GET", "/tasks")[0]["files"], json::array());

  ok("POST", "/tasks/" + id + "/checkout",
     R"({"paths":["art/hero.psd","art/tree.psd","art/rock.psd"]})");
  // An administrator breaks the locks of hero and tree; bob takes tree.
  for (const auto& lock : stub_.locks("alice/game"))
    if (lock["path"] != "art/rock.psd")
      stub_.control("DELETE", "/repos/alice/game/locks/" + lock["id"].get<std::string>());
  // Possible only after the deletion above, as the path was locked for the task until then.
  stub_.seed_lock("alice/game", "art/tree.psd", "bob");

  // The three paths are in three different states: hero has no lock any more, tree is locked by
  // bob, and rock is still held for the task. The release must succeed for all of them and take
  // away the last lock alone.
  EXPECT_EQ(ok("POST", "/tasks/" + id + "/release",
               R"({"paths":["art/hero.psd","art/tree.psd","art/rock.psd"]})"),
            json::parse(R"({"ok":true})"));
  // The task lets go of every file, also of those whose locks it had already lost; otherwise it
  // would go on listing files it does not hold.
  EXPECT_EQ(ok("GET", "/tasks")[0]["files"], json::array());
  auto locks = stub_.locks("alice/game");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["path"], "art/tree.psd");
  EXPECT_EQ(locks[0]["owner"]["name"], "bob");
}

TEST_F(TaskRoutes, CheckInAfterAResetPushesTheWorkAndOpensThePullRequest) {
  auto id =
      ok("POST", "/tasks", R"({"repo":"alice/game","name":"Hero pass"})")["id"].get<std::string>();
  ok("POST", "/tasks/" + id + "/checkout", R"({"paths":["art/hero.psd"]})");
  // "Reset to clean…" on the page: back on the base branch; the task keeps its file.
  ok("POST", "/repos/alice/game/reset");
  ASSERT_EQ(branch(), "main\n");
  // The change is made while the base branch is checked out, so the check-in has to carry it over
  // to the task's branch before it can commit it.
  write_file(work() / "art" / "hero.psd", "hero, painted after the reset");

  EXPECT_EQ(ok("POST", "/tasks/" + id + "/checkin", R"({"message":"Paint the hero"})"),
            json::parse(R"({"pr_number":1})"));
  EXPECT_EQ(branch(), "wip/alice/hero-pass\n");
  EXPECT_EQ(read_file(work() / "art" / "hero.psd"), "hero, painted after the reset");
  // The work is what was pushed.
  EXPECT_EQ(git(work(), {"status", "--porcelain"}), "");
  // Equal commits show that the push took place, and the clean status above that no part of the
  // work was left out of the commit.
  EXPECT_EQ(git(work(), {"rev-parse", "HEAD"}),
            git(work(), {"rev-parse", "origin/wip/alice/hero-pass"}));
  EXPECT_EQ(git(work(), {"log", "-1", "--format=%s"}), "Paint the hero\n");
  auto pulls = stub_.control("GET", "/repos/alice/game/pulls");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0]["head"]["ref"], "wip/alice/hero-pass");
  EXPECT_EQ(pulls[0]["base"]["ref"], "main");
  // The check-in moves the task on from the "Active" state it had when it was created.
  EXPECT_EQ(ok("GET", "/tasks")[0]["state"], "Submitted");
}

TEST(Projects, AddRefusesMalformedNamesAndFoldersAndLeavesTheFileAlone) {
  TempDir dir;
  use_isolated_git_home(dir / "home");
  // A real repository, so that the folder is no reason to refuse the cases with a bad name, and
  // the valid request at the end can succeed.
  git(dir.path(), {"init", "-q", (dir / "game").string()});
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config", {{"HOME", (dir / "home").string()}});
  const std::vector<std::string> auth = {"Authorization: Bearer " + service.token(),
                                         "Content-Type: application/json"};
  const auto config_file = service.state_dir() / "config.toml";
  const std::string before = read_file(config_file);
  const std::string folder = (dir / "game").string();

  // `shown` is the name as the message quotes it, with its quotation marks and escapes: a line
  // break sent in a name comes back as a backslash and an n.
  auto bad_name = [](const std::string& shown) {
    return "config error: invalid repository name " + shown +
           R"(: expected owner/name, each made of letters, digits, "-", "_" and ".")";
  };
  struct Case {
    std::string full_name, path, error;
  };
  const Case cases[] = {
      {"../../etc", folder, bad_name(R"("../../etc")")},
      {"a/b/c", folder, bad_name(R"("a/b/c")")},
      {"", folder, bad_name(R"("")")},
      {"acme/ga\nme", folder, bad_name(R"("acme/ga\nme")")},
      {"acme", folder, bad_name(R"("acme")")},
      {"acme/", folder, bad_name(R"("acme/")")},
      {"/game", folder, bad_name(R"("/game")")},
      {"acme/..", folder, bad_name(R"("acme/..")")},
      {"./game", folder, bad_name(R"("./game")")},
      {"acme/my game", folder, bad_name(R"("acme/my game")")},
      {"acme/g\u00e4me", folder, bad_name("\"acme/g\u00e4me\"")},
      {"acme/game", "work/game",
       R"(config error: the project folder must be a full path, not "work/game")"},
      {"acme/game", "", R"(config error: the project folder must be a full path, not "")"},
      {"acme/game", folder + std::string(1, '\0') + "x",
       "config error: the project folder \"" + folder + "\\u0000x\" is no folder path"},
  };
  for (const auto& c : cases) {
    auto reply = http(service.port(), "POST", "/repos/add", auth,
                      json{{"full_name", c.full_name}, {"path", c.path}}.dump());
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], c.error);
  }
  // Compares the whole text, so even a rewrite with the same meaning would show. The request after
  // it checks the same for the list the service answers with.
  EXPECT_EQ(read_file(config_file), before);
  EXPECT_EQ(http(service.port(), "GET", "/repos/configured", auth).body, "[]");

  // Every character Gitea allows in a name passes.
  auto added = http(service.port(), "POST", "/repos/add", auth,
                    json{{"full_name", "Acme-1/game_2.v3"}, {"path", folder}}.dump());
  // The name has a capital, digits, a hyphen, an underscore and a period. The configured server
  // does not answer, so adding a project cannot depend on reaching it.
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"full_name":"Acme-1/game_2.v3","ok":true})");
}
