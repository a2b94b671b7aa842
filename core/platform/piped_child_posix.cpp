/*
 * Starts a program with its three standard streams on pipes and reports its life as events. Three
 * detached threads feed one queue: two pump the child's output and error, the third waits for the
 * exit, reaps the child and pushes the terminated event. The handle given to the caller and the
 * waiting thread share one state object, whose mutex orders kill against reaping. The threads run
 * independently, so the terminated event may be queued before the last output.
 */
#include "core/platform/piped_child.hpp"

#include "core/platform/spawn_child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brindle::platform {

namespace {

// Reaping and killing share one mutex, so a kill either reaches the live (or zombie) child or
// sees that it was reaped; the pidfd pins the process on top of that.
struct ChildState {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  std::mutex mutex;
  bool reaped = false;

  ~ChildState() {
    if (pidfd >= 0)
      ::close(pidfd);
    if (stdin_fd >= 0)
      ::close(stdin_fd);
  }
};

class PosixChild final : public ChildHandle {
public:
  explicit PosixChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  // Closing the write end gives the child end of input; it is not killed here. The state outlives
  // the handle while the waiting thread holds it, so the descriptor is swapped for -1 to keep
  // ~ChildState from closing it twice.
  ~PosixChild() override {
    std::lock_guard lock(state_->mutex);
    if (state_->stdin_fd >= 0)
      ::close(std::exchange(state_->stdin_fd, -1));
  }

  Result<void> kill() override {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped)
      return {};
    const int rc = state_->pidfd >= 0
                       ? static_cast<int>(::pidfd_send_signal(state_->pidfd, SIGKILL, nullptr, 0))
                       : ::kill(state_->pid, SIGKILL);
    // ESRCH means the process is already gone, which is what the caller wanted, so it counts as
    // success.
    if (rc != 0 && errno != ESRCH)
      return CoreError::from_errno(errno);
    return {};
  }
  long pid() const override { return state_->pid; }

private:
  std::shared_ptr<ChildState> state_;
};

void wait_and_reap(const std::shared_ptr<ChildState>& state,
                   const std::shared_ptr<ChildEvents>& events) {
  // Wait for the exit without reaping, then reap under the mutex that kill() takes.
  siginfo_t info{};
  int rc;
  // A pidfd turns readable when the process ends and polling it reaps nothing. Without one,
  // WNOWAIT likewise leaves the zombie in place, so the pid stays taken until the lock is held.
  if (state->pidfd >= 0) {
    pollfd pfd{state->pidfd, POLLIN, 0};
    do
      rc = ::poll(&pfd, 1, -1);
    while (rc < 0 && errno == EINTR);
  } else {
    do
      rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
    while (rc < 0 && errno == EINTR);
  }
  {
    std::lock_guard lock(state->mutex);
    do
      rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED);
    while (rc < 0 && errno == EINTR);
    state->reaped = true;
  }
  ChildEvent done{ChildEvent::Kind::Terminated, {}, {}, {}};
  // An exit with status 3 sets exit_code to 3; a death by SIGKILL sets signal to 9 instead. If
  // waitid failed, neither is set.
  if (rc == 0 && info.si_code == CLD_EXITED)
    done.exit_code = info.si_status;
  else if (rc == 0)
    done.signal = info.si_status;
  events->push(std::move(done));
  events->producer_done();
}

} // namespace

Result<SpawnedChild> spawn_piped(const std::filesystem::path& program,
                                 const std::vector<std::string>& unset_env) {
  if (!program.is_absolute())
    return CoreError::io("not an absolute path: " + program.string());
  Pipe in, out, err;
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would hold back end of file.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0)
    return CoreError::from_errno(errno);

  ProcessSpec spec;
  spec.program = program.string();
  spec.unset_env = unset_env;
  auto spawned = spawn_child(spec, in.fd[0], out.fd[1], err.fd[1]);
  if (!spawned)
    return spawned.error();
  const pid_t pid = *spawned;

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  // Safe right after the spawn: nobody but us reaps this child, so the id cannot be reused yet.
  state->pidfd = ::pidfd_open(pid, 0);
  state->stdin_fd = in.take(1);

  auto events = std::make_shared<ChildEvents>(3);
  auto reader = [](int fd) {
    return [fd](char* buf, std::size_t size) -> long {
      ssize_t n;
      do
        n = ::read(fd, buf, size);
      while (n < 0 && errno == EINTR);
      return n;
    };
  };
  // From here each reading thread owns its descriptor and closes it once its pump returns.
  const int out_fd = out.take(0), err_fd = err.take(0);
  std::thread([out_fd, events, read = reader(out_fd)] {
    detail::pump_stream(read, ChildEvent::Kind::Stdout, events);
    ::close(out_fd);
  }).detach();
  std::thread([err_fd, events, read = reader(err_fd)] {
    detail::pump_stream(read, ChildEvent::Kind::Stderr, events);
    ::close(err_fd);
  }).detach();
  std::thread([state, events] { wait_and_reap(state, events); }).detach();

  return SpawnedChild{std::make_unique<PosixChild>(state), events};
}

} // namespace brindle::platform
