/*
 * Runs the complete update flow against a local HTTPS server and real signatures, with hooks that
 * record what would happen to the service and the process. A test writes a manifest with offer(),
 * maps paths to files with set_routes(), calls run(), and then compares the reported lines, the
 * recorded steps and the server's request log. The server has to be started before any address is
 * built, because its port is part of the manifest and the settings.
 */
#include "core/platform/piped_child.hpp"
#include "core/platform/process.hpp"
#include "desktop/updater/updater.hpp"
#include "tests/desktop/updater/minisign_support.hpp"
#include "tests/support/canned_http_server.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace brindle::desktop;
using namespace std::chrono_literals;

namespace {

// The local HTTPS release server, with a certificate authority of its own made for this run.
class ReleaseServer {
public:
  // Keeps a reference to the folder, which therefore has to outlive the server. The certificate
  // folder and an empty route table exist before the script is launched.
  explicit ReleaseServer(const TempDir& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "certs");
    set_routes(nlohmann::json::object());
  }

  // The port is known once start() has succeeded, so no address may be built earlier.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  std::string ca_file() const { return (dir_ / "certs/ca.pem").string(); }

  // Tests call this while the server is running: the routes travel through the file, without a
  // restart.
  void set_routes(const nlohmann::json& routes) const { dir_.write("routes.json", routes.dump()); }
  // Reads one JSON object per log line. The log grows over the whole test, so front() is the first
  // request of the test and back() the latest.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream log(read_file(dir_ / "requests.log"));
    for (std::string line; std::getline(log, line);)
      out.push_back(nlohmann::json::parse(line));
    return out;
  }

  void start() {
    // exec puts python in the shell's place, so killing the child later hits the server itself and
    // not a shell in front of it.
    const auto script = dir_.write(
        "start-server.sh",
        "#!/bin/sh\nexec python3 '" BRINDLE_SOURCE_DIR "/tests/desktop/https_server.py' --dir '" +
            dir_.path().string() + "' --routes '" + (dir_ / "routes.json").string() + "' --log '" +
            (dir_ / "requests.log").string() + "' --certs '" + (dir_ / "certs").string() + "'\n");
    // The script is spawned directly, which needs the execute permission.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto spawned = brindle::platform::spawn_piped(script);
    ASSERT_TRUE(spawned) << spawned.error().display();
    child_ = std::move(*spawned);
    // The first output on stdout is taken as the port: "41873\n" gives "41873". Anything on stderr
    // before that fails the test but does not end the wait. If the events run out first, port_
    // stays empty and the check below stops the start.
    while (auto event = child_.events->next()) {
      if (event->kind == brindle::platform::ChildEvent::Kind::Stdout) {
        port_ = event->bytes.substr(0, event->bytes.find('\n'));
        break;
      }
      if (event->kind == brindle::platform::ChildEvent::Kind::Stderr)
        ADD_FAILURE() << "server: " << event->bytes;
    }
    ASSERT_FALSE(port_.empty()) << "the release server did not start";
  }
  ~ReleaseServer() {
    // There is no handle when start() was not called or could not spawn the child.
    if (child_.handle)
      (void)child_.handle->kill();
  }

private:
  const TempDir& dir_;
  brindle::platform::SpawnedChild child_;
  std::string port_;
};

struct Outcome {
  std::vector<std::string> lines;
  std::vector<std::string> steps; // stop, cleanup, start, exit:N in the order they happened
  // The value 1 means that the manifest had been fetched and the package had not.
  std::size_t requests_when_stopped = 0;
};

} // namespace

class UpdaterFlow : public ::testing::Test {
protected:
  void SetUp() override {
    server.start();
    // A failed ASSERT inside start() leaves that function only, so SetUp has to look for it and
    // return by itself.
    if (HasFatalFailure())
      return;
    marker = dir / "installed.txt";
    // The installer writes its own path and arguments to the marker file. The marker therefore
    // proves that it ran, and from where.
    dir.write("installer.sh", "#!/bin/sh\necho \"$0 $*\" > '" + marker.string() + "'\n");
    // The manifest carries the whole .minisig text in base64.
    package_sig = MinisignKey::base64(key.sign(dir / "installer.sh"));
    // Differs from the signed script by two trailing spaces and would work just as well if
    // started, so a missing marker means it was held back.
    dir.write("tampered.sh", "#!/bin/sh\necho \"$0 $*\" > '" + marker.string() + "'  \n");
  }

  // 0.2.5 plays the installed version that offers are measured against. Tests copy these working
  // settings and change single fields.
  UpdaterSettings settings() const {
    return {server.url("/latest.json"), key.pub_setting(), "linux-x86_64", "0.2.5",
            server.ca_file()};
  }

  // Overwrites latest.json, which is seen once a route serves that file. The windows entry is a
  // decoy that must not be picked for the linux target.
  void offer(const std::string& version, const std::string& package_route,
             const std::string& signature) {
    dir.write("latest.json",
              nlohmann::json{{"version", version},
                             {"notes", "n"},
                             {"pub_date", "2026-01-01T00:00:00Z"},
                             {"platforms",
                              {{"linux-x86_64",
                                {{"url", server.url(package_route)}, {"signature", signature}}},
                               {"windows-x86_64", {{"url", "https://x/"}, {"signature", "x"}}}}}}
                  .dump());
  }

  Outcome run(const UpdaterSettings& s) {
    Outcome o;
    UpdateHooks hooks;
    hooks.report = [&](std::string_view l) { o.lines.emplace_back(l); };
    hooks.stop_service = [&] {
      o.steps.push_back("stop");
      // Counted at the moment of the stop, because the log will have grown by the time the run
      // ends.
      o.requests_when_stopped = server.requests().size();
    };
    hooks.exit_cleanup = [&] { o.steps.push_back("cleanup"); };
    hooks.start_installer = [&](const std::filesystem::path& p) -> brindle::Result<void> {
      o.steps.push_back("start");
      installer = p;
      // Really starts the package, detached, so that the tests can watch for its marker.
      return brindle::platform::spawn_detached({p.string(), {"--passive"}, {}, {}});
    };
    // Records the status and returns, unlike a real exit, so control comes back to the test.
    hooks.exit_process = [&](int status) { o.steps.push_back("exit:" + std::to_string(status)); };
    check_and_install_update(s, hooks);
    return o;
  }

  // Declared before the server and the key, which use it while they are built. Destruction runs
  // the other way round, so the server is killed before its folder is removed.
  TempDir dir;
  ReleaseServer server{dir};
  MinisignKey key = MinisignKey::generate(dir, "release");
  std::string package_sig;
  std::filesystem::path marker, installer;
};

TEST_F(UpdaterFlow, ReportsUpToDateWithoutTouchingTheService) {
  // The same version, the same with a "v", an older one, and a pre-release, which ranks below
  // 0.2.5: none of them is an update.
  for (const char* version : {"0.2.5", "v0.2.5", "0.1.9", "0.2.5-rc.1"}) {
    offer(version, "/pkg", package_sig);
    server.set_routes({{"/latest.json", {{"status", 200}, {"file", "latest.json"}}}});
    const auto o = run(settings());
    EXPECT_EQ(o.lines, std::vector<std::string>{"Brindle is up to date"}) << version;
    EXPECT_TRUE(o.steps.empty()) << version;
  }
  // A reply of 204 has no manifest at all and also counts as up to date.
  server.set_routes({{"/latest.json", {{"status", 204}}}});
  EXPECT_EQ(run(settings()).lines, std::vector<std::string>{"Brindle is up to date"});

  const auto first = server.requests().front();
  EXPECT_EQ(first["accept"], "application/json");
  EXPECT_EQ(first["agent"], "brindle-desktop/0.2.5");
}

TEST_F(UpdaterFlow, InstallsAVerifiedNewerVersion) {
  offer("v1.0.0", "/download/brindle-1.0.0.run", package_sig);
  server.set_routes({{"/latest.json", {{"status", 200}, {"file", "latest.json"}}},
                     {"/download/brindle-1.0.0.run", {{"status", 200}, {"file", "installer.sh"}}}});
  const auto o = run(settings());

  EXPECT_EQ(o.lines, std::vector<std::string>{"update 1.0.0 available; installing\u2026"});
  EXPECT_EQ(o.steps, (std::vector<std::string>{"stop", "cleanup", "start", "exit:0"}));
  EXPECT_EQ(o.requests_when_stopped, 1u) << "the service must be down before the download";
  EXPECT_EQ(server.requests().back()["accept"], "application/octet-stream");

  // The installer lies alone in a folder only this user can enter, and really ran.
  EXPECT_EQ(installer.filename(), "brindle-1.0.0.run");
  const auto folder_perms = std::filesystem::status(installer.parent_path()).permissions();
  // The mask drops special bits such as setuid before the comparison with owner-only access.
  EXPECT_EQ(folder_perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  // The installer runs on its own, so its marker may come late: the wait is at most 100 * 50 ms =
  // 5 s.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(marker), installer.string() + " --passive\n");
  // Comes after the wait, since the detached script is started from this folder.
  std::filesystem::remove_all(installer.parent_path());
}

TEST_F(UpdaterFlow, RefusesPackagesThatFailTheirChecks) {
  struct Case {
    const char* what;
    nlohmann::json package_route;
    std::string signature;
    std::string line;
  };
  // Each row has one flaw. The other key signs the right file, and the text file carries a valid
  // signature from the right key, so it gets past that check and is refused for what it is.
  const Case cases[] = {
      {"tampered package",
       {{"status", 200}, {"file", "tampered.sh"}},
       package_sig,
       "update install failed: signature verification failed"},
      {"missing package",
       {{"status", 404}},
       package_sig,
       "update install failed: Download request failed with status: 404 Not Found"},
      {"signature of another key",
       {{"status", 200}, {"file", "installer.sh"}},
       MinisignKey::base64(MinisignKey::generate(dir, "other").sign(dir / "installer.sh")),
       "update install failed: signature key id"},
      {"not an installer",
       {{"status", 200}, {"file", "notes.txt"}},
       MinisignKey::base64(key.sign(dir.write("notes.txt", "release notes\n"))),
       "update install failed: the update package is not an executable installer"},
  };
  for (const auto& c : cases) {
    offer("1.0.0", "/pkg", c.signature);
    server.set_routes(
        {{"/latest.json", {{"status", 200}, {"file", "latest.json"}}}, {"/pkg", c.package_route}});
    const auto o = run(settings());
    // The first line announces the update and the second gives the reason it failed.
    ASSERT_EQ(o.lines.size(), 2u) << c.what;
    EXPECT_EQ(o.lines[1].substr(0, c.line.size()), c.line) << c.what << ": " << o.lines[1];
    // The service is already down when the package is fetched, so "stop" is expected even here,
    // but nothing after it.
    EXPECT_EQ(o.steps, std::vector<std::string>{"stop"}) << c.what;
  }
  // Checked after the loop, so it covers all the cases: no package was run.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Redirects are followed, but neither the manifest nor the package is ever fetched over plain
// http, where anyone on the way could change them.
TEST_F(UpdaterFlow, FollowsRedirectsButNeverToPlainHttp) {
  // Would answer any path with a valid manifest. A client that followed the redirect would
  // succeed, so a refusal has to come from the updater.
  brindle::test::CannedHttpServer plain([&](const brindle::test::CannedRequest&) {
    return brindle::test::CannedResponse(200, read_file(dir / "latest.json"));
  });
  offer("0.2.5", "/pkg", package_sig);
  server.set_routes(
      {{"/latest.json", {{"status", 200}, {"file", "latest.json"}}},
       {"/moved.json", {{"status", 302}, {"location", server.url("/latest.json")}}},
       {"/to-plain.json", {{"status", 302}, {"location", plain.base_url() + "/latest.json"}}}});
  auto at = [&](const std::string& path) {
    UpdaterSettings s = settings();
    s.endpoint = server.url(path);
    return s;
  };
  EXPECT_EQ(run(at("/moved.json")).lines, std::vector<std::string>{"Brindle is up to date"});
  const auto to_plain = run(at("/to-plain.json"));
  // The error names the address first asked for, not the target of the redirect.
  const std::string refused =
      "update check failed: request to " + server.url("/to-plain.json") + " failed";
  ASSERT_EQ(to_plain.lines.size(), 1u);
  EXPECT_EQ(to_plain.lines[0].substr(0, refused.size()), refused) << to_plain.lines[0];

  // A newer version whose package lies on a plain http address.
  dir.write("latest.json",
            nlohmann::json{{"version", "1.0.0"},
                           {"platforms",
                            {{"linux-x86_64",
                              {{"url", plain.base_url() + "/pkg"}, {"signature", package_sig}}}}}}
                .dump());
  // The manifest itself still comes over https, so the update is announced before the package
  // address is refused.
  const auto package = run(settings());
  const std::string not_fetched = "update install failed: request to " + plain.base_url() + "/pkg";
  ASSERT_EQ(package.lines.size(), 2u);
  EXPECT_EQ(package.lines[1].substr(0, not_fetched.size()), not_fetched) << package.lines[1];
  // Covers both attempts: neither the manifest nor the package was requested from the plain
  // server.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UpdaterFlow, ReportsFailedChecksAndUnusableSettings) {
  offer("2.0.0", "/pkg", package_sig);
  dir.write("no-target.json", R"({"version": "2.0.0", "platforms": {"windows-x86_64":
    {"url": "https://x/", "signature": "x"}}})");
  server.set_routes({{"/latest.json", {{"status", 200}, {"file", "latest.json"}}},
                     {"/no-target.json", {{"status", 200}, {"file", "no-target.json"}}},
                     {"/broken.json", {{"status", 200}, {"file", "installer.sh"}}},
                     {"/gone.json", {{"status", 500}}}});
  // Starts from working settings and spoils one thing, so the reported line can be traced to that
  // change.
  auto with = [&](auto change) {
    UpdaterSettings s = settings();
    change(s);
    return s;
  };
  struct Case {
    UpdaterSettings settings;
    std::string line;
  };
  // "updater unavailable" is for settings refused up front, and "update check failed" for a
  // manifest that cannot be fetched or used. The /broken.json route answers 200 with a shell
  // script.
  const Case cases[] = {
      {with([](auto& s) { s.endpoint.clear(); }),
       "updater unavailable: no update endpoint is configured"},
      {with([](auto& s) { s.endpoint = "http://127.0.0.1:1/latest.json"; }),
       "updater unavailable: the update endpoint must be an https address"},
      {with([](auto& s) { s.pubkey = "bm90IGEga2V5"; }), "updater unavailable: invalid public key"},
      {with([&](auto& s) { s.endpoint = server.url("/no-target.json"); }),
       "update check failed: the release manifest has no entry for target linux-x86_64"},
      {with([&](auto& s) { s.endpoint = server.url("/broken.json"); }),
       "update check failed: the release manifest is not a JSON object"},
      {with([&](auto& s) { s.endpoint = server.url("/gone.json"); }),
       "update check failed: the release manifest request failed with status: 500"},
      // The certificate is checked: without the test authority the server is not trusted.
      {with([](auto& s) { s.ca_file.clear(); }), "update check failed: request to https://"},
      {with([](auto& s) { s.endpoint = "https://127.0.0.1:1/latest.json"; }),
       "update check failed: request to https://127.0.0.1:1/latest.json failed"},
  };
  for (const auto& c : cases) {
    const auto o = run(c.settings);
    ASSERT_EQ(o.lines.size(), 1u) << c.line;
    EXPECT_EQ(o.lines[0].substr(0, c.line.size()), c.line) << o.lines[0];
    // A failed check must leave the service running.
    EXPECT_TRUE(o.steps.empty()) << c.line;
  }
}
