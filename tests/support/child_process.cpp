/*
 * Starts a program with its streams wired to /dev/null, this process's own streams or a pipe, then
 * follows it until it is reaped. A reader thread moves pipe data into a mutex-guarded string,
 * while the waiting methods poll that string, a port or the process state. The process id and exit
 * code have no lock, so the methods that wait for or stop the child belong on one thread. Atomic
 * flags carry hold, stop and end-of-stream between that thread and the reader.
 */
#include "tests/support/child_process.hpp"

#include "tests/support/loopback.hpp"

#include "core/platform/spawn_child.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace brindle::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> command_for(const ChildSpec& spec) {
  // With a limit of 64 for both limits the shell runs: ulimit -n 64 && exec "$@". The extra "sh"
  // fills $0, so "$@" is exactly the program and its arguments, with no quoting needed.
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

} // namespace

ChildProcess::ChildProcess(ChildSpec spec)
    : hold_output_(spec.hold_output), stop_signal_(spec.stop_signal) {
  if (spec.argv.empty())
    throw std::invalid_argument("a child needs a program");
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other programs this process starts; a stray copy of
  // the write end would delay the end of the stream.
  if (spec.read != ChildSpec::Stream::None && ::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // Standard input is /dev/null; a stream not read is this process's own, or /dev/null.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = spec.quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  auto target = [&](int own, ChildSpec::Stream stream) {
    // The stream being read wins over quiet, so a quiet child can still have one stream captured.
    return spec.read == stream ? fds[1] : spec.quiet ? null_out : own;
  };
  auto command = command_for(spec);
  platform::ProcessSpec process{.program = command.front(),
                                .args =
                                    std::vector<std::string>(command.begin() + 1, command.end()),
                                .extra_env = spec.set_env,
                                .unset_env = spec.unset_env};
  auto pid =
      platform::spawn_child(process, null_in, target(STDOUT_FILENO, ChildSpec::Stream::Stdout),
                            target(STDERR_FILENO, ChildSpec::Stream::Stderr));
  // The parent must drop its write end, or the reader would wait for an end of stream that cannot
  // come while this process holds the pipe open.
  for (int fd : {null_in, null_out, fds[1]})
    if (fd >= 0)
      ::close(fd);
  if (!pid) {
    if (fds[0] >= 0)
      ::close(fds[0]);
    throw std::runtime_error("cannot start " + command.front() + ": " + pid.error().display());
  }
  pid_ = *pid;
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
    if (hold_output_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{output_fd_, POLLIN, 0};
    // The short timeout brings the loop back to check stop_reading_ and hold_output_ even when the
    // program prints nothing.
    int ready = ::poll(&p, 1, 20);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    auto n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero means that every write end is closed, including copies inherited by the program's own
    // children.
    if (n <= 0)
      break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  // Set after the last append, so whoever sees the flag also finds all the text that was read.
  output_ended_.store(true);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void ChildProcess::reaped(int status) {
  // The -1 that running() passes for a lost status does not count as a normal exit, so it also
  // yields exit code -1.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
}

bool ChildProcess::running() {
  // This guard matters after reaping: waitpid with -1 would collect any child of this process,
  // such as another ChildProcess's.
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
    // The second search catches text that arrived between the loop's test and the end of the
    // program or the deadline.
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
  // The stream is checked first, so the child is not reaped here until its output is complete. A
  // stream still on hold does not end, and the wait then runs into its limit. After close_output()
  // just the process counts.
  while ((output_fd_ >= 0 && !output_ended_.load()) || running()) {
    if (Clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void ChildProcess::close_output() {
  // The order is flag, join, close: the reader uses the descriptor until it returns, and the
  // number could be reused once closed.
  stop_reading_.store(true);
  if (reader_.joinable())
    reader_.join();
  if (output_fd_ >= 0) {
    ::close(output_fd_);
    output_fd_ = -1;
  }
}

void ChildProcess::stop() {
  // running() reaps a child that has already ended, so the signal goes to a process id that still
  // belongs to this child.
  if (!running())
    return;
  ::kill(pid_, stop_signal_);
  int status = 0;
  // Waits without a limit, so the stop signal has to be one that ends the program. A wait broken
  // off by a signal handler is repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
}

} // namespace brindle::test
