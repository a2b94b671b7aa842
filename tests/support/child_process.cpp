#include "tests/support/child_process.hpp"

#include "tests/support/loopback.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brindle::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment_for(const ChildSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& name : spec.unset_env)
    env.erase(name);
  for (const auto& [name, value] : spec.set_env)
    env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env)
    entries.push_back(name + "=" + value);
  return entries;
}

std::vector<std::string> command_for(const ChildSpec& spec) {
  if (spec.open_file_limit <= 0)
    return spec.argv;
  std::vector<std::string> command = {"/bin/sh", "-c",
                                      std::string("ulimit -") +
                                          (spec.soft_file_limit_only ? "Sn " : "n ") +
                                          std::to_string(spec.open_file_limit) + " && exec \"$@\"",
                                      "sh"};
  command.insert(command.end(), spec.argv.begin(), spec.argv.end());
  return command;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace

ChildProcess::ChildProcess(ChildSpec spec) : stop_signal_(spec.stop_signal) {
  if (spec.argv.empty())
    throw std::invalid_argument("a child needs a program");
  int fds[2] = {-1, -1};
  if (spec.read != ChildSpec::Stream::None && ::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (auto [fd, stream] : {std::pair{STDOUT_FILENO, ChildSpec::Stream::Stdout},
                            std::pair{STDERR_FILENO, ChildSpec::Stream::Stderr}}) {
    if (spec.read == stream)
      posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
    else if (spec.quiet)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  }
  auto command = command_for(spec);
  auto env = environment_for(spec);
  auto argv = pointers_to(command);
  auto envp = pointers_to(env);
  int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0)
    ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    if (fds[0] >= 0)
      ::close(fds[0]);
    throw std::runtime_error("cannot start " + command.front() + ": " + std::strerror(rc));
  }
  output_fd_ = fds[0];
  if (output_fd_ >= 0)
    reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  stop();
  close_output();
}

void ChildProcess::read_output() {
  char buffer[4096];
  while (!stop_reading_.load()) {
    pollfd p{output_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 20);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    auto n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  output_ended_.store(true);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void ChildProcess::reaped(int status) {
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0)
    return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_)
    reaped(status);
  else if (r < 0 && errno == ECHILD) // reaped elsewhere: how it ended is lost
    reaped(-1);
  return pid_ > 0;
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (output().find(text) == std::string::npos) {
    if (!running() || Clock::now() > deadline)
      return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ChildProcess::wait_for_port(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (int fd = try_connect_loopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    if (!running() || Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while ((output_fd_ >= 0 && !output_ended_.load()) || running()) {
    if (Clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void ChildProcess::close_output() {
  stop_reading_.store(true);
  if (reader_.joinable())
    reader_.join();
  if (output_fd_ >= 0) {
    ::close(output_fd_);
    output_fd_ = -1;
  }
}

void ChildProcess::stop() {
  if (!running())
    return;
  ::kill(pid_, stop_signal_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
}

} // namespace brindle::test
