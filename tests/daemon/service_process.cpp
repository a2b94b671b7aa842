/*
 * Prepares a state folder on disk and then runs the real program on it as a child process. The
 * configuration has to be written before a ServiceProcess is constructed, because the port to wait
 * for is read back from that file. One launch description, spec(), serves both the long-running
 * process and run_to_exit(), so the two start with the same base environment. Both also search the
 * captured standard error for a sanitizer's report and fail the current test when they find one.
 */
#include "tests/daemon/service_process.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

namespace brindle::test {

void write_service_config(const std::filesystem::path& config_home, const ServiceConfig& config) {
  // An empty bind is settled here and not left to the service, so that the chosen port stands in
  // the file, where configured_port() looks for it.
  std::string bind = config.bind.empty() ? "127.0.0.1:" + std::to_string(free_port()) : config.bind;
  std::string text = "server_url = \"" + config.server_url + "\"\nuser = \"" + config.user +
                     "\"\nbind = \"" + bind +
                     "\"\npoll_interval_secs = " + std::to_string(config.poll_interval_secs) + "\n";
  // These tables have to come last: in TOML a key that follows a table header belongs to that
  // table, so a top-level key written after them would be lost to the service.
  for (const auto& [name, path] : config.repos)
    text += "\n[[repos]]\nfull_name = \"" + name + "\"\npath = \"" + path.string() + "\"\n";
  write_file(config_home / "brindle" / "config.toml", text);
}

std::filesystem::path set_up_project(const TempDir& dir, GiteaStub& stub,
                                     const std::map<std::string, std::string>& files,
                                     ServiceConfig config) {
  // Done before the clone below, which runs git. The folder is the same one that spec() derives as
  // HOME from dir/config.
  use_isolated_git_home(dir / "home");
  stub.create_repo("alice/game", {files, {"*.psd"}});
  auto work = dir / "work" / "game";
  clone_from_stub(stub, "alice/game", work);
  // These two fields are overwritten whatever the caller put in them; the others are kept.
  config.server_url = stub.base_url();
  config.repos = {{"alice/game", work}};
  write_service_config(dir / "config", config);
  return work;
}

void sign_in_with_stub(GiteaStub& stub, const std::filesystem::path& config_home,
                       const std::string& login) {
  auto issued = stub.control("POST", "/tokens",
                             login.empty() ? nlohmann::json() : nlohmann::json{{"login", login}});
  write_file(config_home / "brindle" / "tokens.json",
             nlohmann::json{{"access_token", issued["access_token"]},
                            {"refresh_token", issued["refresh_token"]},
                            {"expires_at", "2099-01-01T00:00:00Z"}}
                 .dump());
}

namespace {

// The port of `bind = "host:port"` in the state folder's config.toml.
int configured_port(const std::filesystem::path& config_home) {
  auto text = read_file(config_home / "brindle" / "config.toml");
  auto at = text.find("bind = \"");
  // write_service_config() writes a bind line each time, so this is for configurations made some
  // other way.
  if (at == std::string::npos)
    return 48710;
  auto end = text.find('"', at + 8);
  auto bind = text.substr(at + 8, end - at - 8);
  return std::stoi(bind.substr(bind.rfind(':') + 1));
}

} // namespace

ChildSpec ServiceProcess::spec(const std::filesystem::path& config_home,
                               std::vector<std::pair<std::string, std::string>> extra_env,
                               int open_file_limit, bool read_console) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_CONFIG_HOME", config_home.string()},
      {"HOME", (config_home.parent_path() / "home").string()},
      {"NO_COLOR", "1"},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"GIT_CONFIG_NOSYSTEM", "1"}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The settings of whoever runs the tests are unset so that they do not reach the service; a test
  // that needs BRINDLE_CONFIG passes it in `extra_env`.
  return {.argv = {BRINDLED_PATH},
          .set_env = std::move(env),
          .unset_env = {"BRINDLE_CONFIG", "BRINDLE_LOG", "http_proxy", "https_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "all_proxy", "ALL_PROXY"},
          .read = ChildSpec::Stream::Stderr,
          .hold_output = !read_console,
          .quiet = true,
          .open_file_limit = open_file_limit,
          .stop_signal = SIGKILL};
}

// The initializers after the first use config_home_, since the parameter has been moved from by
// then. That relies on config_home_ being declared first in the class.
ServiceProcess::ServiceProcess(std::filesystem::path config_home,
                               std::vector<std::pair<std::string, std::string>> extra_env,
                               int open_file_limit, bool read_console)
    : config_home_(std::move(config_home)),
      child_(spec(config_home_, std::move(extra_env), open_file_limit, read_console)),
      port_(configured_port(config_home_)) {
  const auto up = std::chrono::seconds(20);
  // A throw here skips ~ServiceProcess() and its sanitizer check, so the console goes into the
  // exception's text.
  if (read_console ? !child_.wait_for_output("listening on", up) : !child_.wait_for_port(port_, up))
    throw std::runtime_error("brindled did not come up:\n" + console());
}

namespace {

// What the address, undefined-behaviour, leak and thread sanitizers all begin their summary or
// report with; a build without them never writes it.
void expect_no_sanitizer_report(const std::string& console) {
  if (console.find("Sanitizer:") != std::string::npos)
    ADD_FAILURE() << "brindled reported a fault:\n" << console;
}

} // namespace

ServiceProcess::~ServiceProcess() {
  child_.stop();
  // What it wrote last may still be in the pipe (a child of its own may hold the pipe open, so
  // the end of it is not waited for long).
  (void)child_.wait_for_exit(std::chrono::seconds(1));
  // Comes before the check for failures: a report found here is itself a failure, so the console
  // is then printed as well.
  expect_no_sanitizer_report(console());
  // What the service said is often the only account of why a wait ran out on a busy machine.
  if (::testing::Test::HasFailure()) {
    constexpr std::size_t shown = 64 * 1024;
    auto text = console();
    if (text.size() > shown)
      text = "...\n" + text.substr(text.size() - shown);
    std::fprintf(stderr, "brindled wrote:\n%s\n", text.c_str());
  }
}

std::string ServiceProcess::token() const {
  return read_file(state_dir() / "api-token");
}

// Builds the child directly, because the constructor of ServiceProcess would throw when the
// listening line does not come.
ServiceProcess::Exit
ServiceProcess::run_to_exit(const std::filesystem::path& config_home,
                            std::vector<std::pair<std::string, std::string>> extra_env,
                            std::chrono::seconds limit) {
  ChildProcess child(spec(config_home, std::move(extra_env)));
  auto status = child.wait_for_exit(limit);
  if (!status)
    throw std::runtime_error("brindled did not end:\n" + child.output());
  expect_no_sanitizer_report(child.output());
  return {*status, child.output()};
}

} // namespace brindle::test
