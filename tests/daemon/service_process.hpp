#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// The real brindled, started as a child process for a test with a profile folder of its own.
namespace brindle::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

struct ServiceConfig {
  std::string server_url = "http://127.0.0.1:9"; // nothing answers there
  std::string user = "alice";
  std::string bind;                        // empty: 127.0.0.1 and a free port
  std::uint64_t poll_interval_secs = 3600; // no pass but the first during a test
  std::vector<std::pair<std::string, std::filesystem::path>> repos; // full_name, working copy
};

// Writes `config.toml` in the state folder below `config_home` ($XDG_CONFIG_HOME).
void write_service_config(const std::filesystem::path& config_home, const ServiceConfig& config);

class ServiceProcess {
public:
  // Starts brindled with XDG_CONFIG_HOME = config_home (and HOME beside it), NO_COLOR=1 and
  // `extra_env`; waits until its listening line appears, or throws with what it wrote. A non-zero
  // `open_file_limit` is set as both its soft and hard limit of open files.
  ServiceProcess(std::filesystem::path config_home,
                 std::vector<std::pair<std::string, std::string>> extra_env = {},
                 int open_file_limit = 0);
  // Ends the process (SIGKILL, as the desktop ends it) and waits for it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::filesystem::path state_dir() const { return config_home_ / "brindle"; }
  std::string token() const;
  // Everything written to standard error so far.
  std::string console() const;
  // Closes the reading end of the standard-error pipe, as a desktop that quits does.
  void drop_console();
  bool running();

  struct Exit {
    int status = -1;
    std::string console;
  };
  // Runs brindled until it ends by itself (a failed start); throws after `limit`.
  static Exit run_to_exit(const std::filesystem::path& config_home,
                          std::vector<std::pair<std::string, std::string>> extra_env = {},
                          std::chrono::seconds limit = std::chrono::seconds(20));

private:
  static pid_t spawn(const std::filesystem::path& config_home,
                     const std::vector<std::pair<std::string, std::string>>& extra_env,
                     int stderr_fd, int open_file_limit = 0);
  void read_console();

  std::filesystem::path config_home_;
  pid_t pid_ = -1;
  int port_ = 0;
  int console_fd_ = -1;
  std::atomic<bool> stop_reading_{false};
  mutable std::mutex mutex_;
  std::string console_;
  std::thread reader_;
};

} // namespace brindle::test
