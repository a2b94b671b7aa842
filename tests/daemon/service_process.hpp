#pragma once

#include "tests/support/child_process.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/loopback.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The real brindled, started as a child process for a test with a profile folder of its own.
namespace brindle::test {

struct ServiceConfig {
  std::string server_url = "http://127.0.0.1:9"; // nothing answers there
  std::string user = "alice";
  std::string bind;                        // empty: 127.0.0.1 and a free port
  std::uint64_t poll_interval_secs = 3600; // no pass but the first during a test
  std::vector<std::pair<std::string, std::filesystem::path>> repos; // full_name, working copy
};

// Writes `config.toml` in the state folder below `config_home` ($XDG_CONFIG_HOME).
void write_service_config(const std::filesystem::path& config_home, const ServiceConfig& config);

// One project for the service: alice/game on the stand-in with `files` committed (the .psd ones in
// Git LFS), cloned into dir/work/game with git's configuration in dir/home (the service's HOME),
// and registered in its configuration below dir/config, which `config` gives the rest of. Yields
// the working copy.
std::filesystem::path set_up_project(const TempDir& dir, GiteaStub& stub,
                                     const std::map<std::string, std::string>& files,
                                     ServiceConfig config = {});

// Signs the service below `config_home` in: a token pair the stand-in issued (for `login`, or
// the stand-in's signed-in user), in the plain form the token file also takes.
void sign_in_with_stub(GiteaStub& stub, const std::filesystem::path& config_home,
                       const std::string& login = {});

class ServiceProcess {
public:
  // Starts brindled with XDG_CONFIG_HOME = config_home (and HOME beside it), NO_COLOR=1 and
  // `extra_env`; waits until its listening line appears, or throws with what it wrote. A non-zero
  // `open_file_limit` is set as both its soft and hard limit of open files. Without
  // `read_console`, its standard error is a pipe nobody reads until read_console(), and the
  // service counts as up once its port answers.
  ServiceProcess(std::filesystem::path config_home,
                 std::vector<std::pair<std::string, std::string>> extra_env = {},
                 int open_file_limit = 0, bool read_console = true);
  // The process is ended with SIGKILL, as the desktop ends it, and reaped when this goes. A
  // sanitizer's report in what it wrote fails the test that ran it and is shown there: the
  // service may have aborted on it long before, or the report may concern nothing the test checks.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  std::filesystem::path state_dir() const { return config_home_ / "brindle"; }
  std::string token() const;
  // Everything written to standard error so far.
  std::string console() const { return child_.output(); }
  // Closes the reading end of the standard-error pipe, as a desktop that quits does.
  void drop_console() { child_.close_output(); }
  // Starts reading a console left unread at the start.
  void read_console() { child_.resume_reading(); }
  // Waits until it has ended and closed its console; its exit code (-1 when a signal ended it),
  // or none when that has not happened within `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    return child_.wait_for_exit(limit);
  }
  bool running() { return child_.running(); }

  struct Exit {
    int status = -1;
    std::string console;
  };
  // Runs brindled until it ends by itself (a failed start); throws after `limit`.
  static Exit run_to_exit(const std::filesystem::path& config_home,
                          std::vector<std::pair<std::string, std::string>> extra_env = {},
                          std::chrono::seconds limit = std::chrono::seconds(20));

  // How the constructor starts brindled, for a test that starts it some other way.
  static ChildSpec spec(const std::filesystem::path& config_home,
                        std::vector<std::pair<std::string, std::string>> extra_env,
                        int open_file_limit = 0, bool read_console = true);

private:
  std::filesystem::path config_home_;
  ChildProcess child_;
  int port_ = 0;
};

} // namespace brindle::test
