#include "tests/daemon/service_process.hpp"

#include "tests/support/scratch.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brindle::test {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

void write_service_config(const std::filesystem::path& config_home, const ServiceConfig& config) {
  std::string bind = config.bind.empty() ? "127.0.0.1:" + std::to_string(free_port()) : config.bind;
  std::string text = "server_url = \"" + config.server_url + "\"\nuser = \"" + config.user +
                     "\"\nbind = \"" + bind +
                     "\"\npoll_interval_secs = " + std::to_string(config.poll_interval_secs) + "\n";
  for (const auto& [name, path] : config.repos)
    text += "\n[[repos]]\nfull_name = \"" + name + "\"\npath = \"" + path.string() + "\"\n";
  write_file(config_home / "brindle" / "config.toml", text);
}

namespace {

// The port of `bind = "host:port"` in the state folder's config.toml.
int configured_port(const std::filesystem::path& config_home) {
  auto text = read_file(config_home / "brindle" / "config.toml");
  auto at = text.find("bind = \"");
  if (at == std::string::npos)
    return 48710;
  auto end = text.find('"', at + 8);
  auto bind = text.substr(at + 8, end - at - 8);
  return std::stoi(bind.substr(bind.rfind(':') + 1));
}

} // namespace

pid_t ServiceProcess::spawn(const std::filesystem::path& config_home,
                            const std::vector<std::pair<std::string, std::string>>& extra_env,
                            int stderr_fd, int open_file_limit) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos)
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"BRINDLE_CONFIG", "BRINDLE_LOG", "http_proxy", "https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.erase(name);
  env["XDG_CONFIG_HOME"] = config_home.string();
  env["HOME"] = (config_home.parent_path() / "home").string();
  env["NO_COLOR"] = "1";
  env["NO_PROXY"] = "127.0.0.1,localhost";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  for (const auto& [name, value] : extra_env)
    env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env)
    entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  std::string program = BRINDLED_PATH;
  std::vector<std::string> args{program};
  if (open_file_limit > 0) {
    // The shell sets the limit and becomes brindled, keeping the process id.
    args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(open_file_limit) + " && exec \"$0\"",
            program};
  }
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot start brindled");
  return pid;
}

ServiceProcess::ServiceProcess(std::filesystem::path config_home,
                               std::vector<std::pair<std::string, std::string>> extra_env,
                               int open_file_limit)
    : config_home_(std::move(config_home)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = spawn(config_home_, extra_env, fds[1], open_file_limit);
  ::close(fds[1]);
  console_fd_ = fds[0];
  reader_ = std::thread([this] { read_console(); });
  port_ = configured_port(config_home_);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (console().find("listening on") == std::string::npos) {
    if (!running() || std::chrono::steady_clock::now() > deadline) {
      auto seen = console();
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
      drop_console();
      throw std::runtime_error("brindled did not come up:\n" + seen);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  drop_console();
}

void ServiceProcess::read_console() {
  char buffer[4096];
  while (!stop_reading_.load()) {
    pollfd p{console_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    auto n = ::read(console_fd_, buffer, sizeof buffer);
    if (n <= 0)
      break;
    std::lock_guard lock(mutex_);
    console_.append(buffer, static_cast<std::size_t>(n));
  }
}

void ServiceProcess::drop_console() {
  stop_reading_.store(true);
  if (reader_.joinable())
    reader_.join();
  if (console_fd_ >= 0) {
    ::close(console_fd_);
    console_fd_ = -1;
  }
}

std::string ServiceProcess::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::string ServiceProcess::token() const {
  return read_file(state_dir() / "api-token");
}

bool ServiceProcess::running() {
  if (pid_ <= 0)
    return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

ServiceProcess::Exit
ServiceProcess::run_to_exit(const std::filesystem::path& config_home,
                            std::vector<std::pair<std::string, std::string>> extra_env,
                            std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(config_home, extra_env, fds[1]);
  ::close(fds[1]);
  Exit exit;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      auto n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0)
        break;
      exit.console.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fds[0]);
      throw std::runtime_error("brindled did not end:\n" + exit.console);
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit;
}

} // namespace brindle::test
