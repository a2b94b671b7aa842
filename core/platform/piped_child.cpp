/*
 * Starts a child on three pipes and turns its output and its exit into one queue of events. Two
 * threads read stdout and stderr through a line cutter, and a third waits for the exit; they share
 * the queue, which closes when all three have signed off. The caller drains the queue with next()
 * and may kill the child through its handle. The threads are detached, so whatever they use is
 * owned by them or shared with them.
 */
#include "core/platform/piped_child.hpp"

#include "core/platform/spawn_child.hpp"

#include <atomic>
#include <thread>

#ifdef _WIN32
#include "core/platform/windows_text.hpp"
#else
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
#include <unistd.h>
#endif

namespace brindle::platform {

std::vector<std::string> LineCutter::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    // Line feeds are looked for first, so "a\rb\nc\r" is cut into "a\rb\n" and "c\r". Progress
    // output such as "10%\r20%\r" still comes out at once, as two pieces.
    auto end = pending_.find('\n', start);
    if (end == std::string::npos)
      end = pending_.find('\r', start);
    if (end == std::string::npos)
      break;
    pieces.emplace_back(pending_.substr(start, end + 1 - start));
    start = end + 1;
  }
  // Keeps the unfinished tail for the next call; erasing once after the loop avoids shifting the
  // buffer for every piece.
  pending_.erase(0, start);
  return pieces;
}

std::optional<std::string> LineCutter::finish() {
  if (pending_.empty())
    return std::nullopt;
  return std::exchange(pending_, {});
}

std::optional<ChildEvent> ChildEvents::next() {
  std::unique_lock lock(mutex_);
  // Queued events are still delivered after the last producer has finished; an empty result
  // therefore means closed and drained.
  ready_.wait(lock, [&] { return !queue_.empty() || producers_ == 0; });
  if (queue_.empty())
    return std::nullopt;
  ChildEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void ChildEvents::push(ChildEvent event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void ChildEvents::producer_done() {
  {
    std::lock_guard lock(mutex_);
    --producers_;
  }
  // Wakes every waiter, since a close concerns them all, while a pushed event can serve just one.
  ready_.notify_all();
}

namespace {

// Reads one output stream to its end and hands it on piece by piece.
template <class ReadFn>
void pump_stream(ReadFn read_some, ChildEvent::Kind kind,
                 const std::shared_ptr<ChildEvents>& events) {
  LineCutter cutter;
  char buffer[16384];
  for (;;) {
    const long n = read_some(buffer, sizeof buffer);
    // End of stream and read error are treated alike: both end the pumping.
    if (n <= 0)
      break;
    for (auto& piece : cutter.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
      events->push({kind, std::move(piece), {}, {}});
  }
  // The unterminated rest must go out before producer_done(), or a consumer could see the channel
  // closed and miss it.
  if (auto rest = cutter.finish())
    events->push({kind, std::move(*rest), {}, {}});
  events->producer_done();
}

} // namespace

#ifndef _WIN32

namespace {

// Reaping and killing share one mutex, so a kill either reaches the live (or zombie) child or
// sees that it was reaped; the pidfd pins the process on top of that.
struct ChildState {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  std::mutex mutex;
  bool reaped = false;

  // Runs once both the handle and the waiting thread have let go of the state, so neither can be
  // left with a closed pidfd.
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
  // Closes stdin as soon as the handle goes, which gives a child reading it an end of file; the
  // waiting thread may keep the state alive much longer.
  ~PosixChild() override {
    std::lock_guard lock(state_->mutex);
    if (state_->stdin_fd >= 0)
      ::close(std::exchange(state_->stdin_fd, -1));
  }

  Result<void> kill() override {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped)
      return {};
    // Without a pidfd the plain id is used, which the mutex and the reaped check keep from being
    // stale.
    const int rc = state_->pidfd >= 0
                       ? static_cast<int>(::pidfd_send_signal(state_->pidfd, SIGKILL, nullptr, 0))
                       : ::kill(state_->pid, SIGKILL);
    // ESRCH means there is no process left to end, so it counts as success.
    if (rc != 0 && errno != ESRCH)
      return CoreError::from_errno(errno);
    return {};
  }
  long pid() const override { return state_->pid; }

private:
  std::shared_ptr<ChildState> state_;
};

// Blocks until the child exits, reaps it, then reports how it ended. The long wait holds no lock,
// so kill() can still get through.
void wait_and_reap(const std::shared_ptr<ChildState>& state,
                   const std::shared_ptr<ChildEvents>& events) {
  // Wait for the exit without reaping, then reap under the mutex that kill() takes.
  siginfo_t info{};
  int rc;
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
    // The child has already exited here, so this second wait is brief. Setting the flag under the
    // same lock means kill() never signals an id that has been released.
    std::lock_guard lock(state->mutex);
    do
      rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED);
    while (rc < 0 && errno == EINTR);
    state->reaped = true;
  }
  ChildEvent done{ChildEvent::Kind::Terminated, {}, {}, {}};
  // A normal exit with status 3 sets exit_code to 3, while an end by SIGKILL sets signal to 9. If
  // waitid failed, both stay empty.
  if (rc == 0 && info.si_code == CLD_EXITED)
    done.exit_code = info.si_status;
  else if (rc == 0)
    done.signal = info.si_status;
  events->push(std::move(done));
  events->producer_done();
}

// Owns both ends of a pipe and closes those not taken, which covers every early return in
// spawn_piped.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0)
        ::close(f);
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

} // namespace

Result<SpawnedChild> spawn_piped(const std::filesystem::path& program,
                                 const std::vector<std::string>& unset_env) {
  if (!program.is_absolute())
    return CoreError::io("not an absolute path: " + program.string());
  Pipe in, out, err;
  // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of a
  // write end would delay the end of file.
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

  // One producer for each thread below: stdout, stderr and the exit. With a lower count the
  // channel could close early, with a higher one it would never close.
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
  // The reader threads now own these ends. The child's ends stay in the Pipe objects and close on
  // return, without which the readers would never see an end of file.
  const int out_fd = out.take(0), err_fd = err.take(0);
  std::thread([out_fd, events, read = reader(out_fd)] {
    pump_stream(read, ChildEvent::Kind::Stdout, events);
    ::close(out_fd);
  }).detach();
  std::thread([err_fd, events, read = reader(err_fd)] {
    pump_stream(read, ChildEvent::Kind::Stderr, events);
    ::close(err_fd);
  }).detach();
  // Runs independently of the readers, so the Terminated event can arrive before the last output.
  std::thread([state, events] { wait_and_reap(state, events); }).detach();

  return SpawnedChild{std::make_unique<PosixChild>(state), events};
}

#else // _WIN32

namespace {

CoreError last_error() {
  return win_error(GetLastError());
}

// A process handle keeps the process object alive, so TerminateProcess can never reach another
// process that reuses the id.
class WindowsChild final : public ChildHandle {
public:
  WindowsChild(HANDLE process, DWORD pid, HANDLE stdin_write)
      : process_(process), pid_(pid), stdin_write_(stdin_write) {}
  ~WindowsChild() override {
    CloseHandle(stdin_write_);
    CloseHandle(process_);
  }
  Result<void> kill() override {
    // A process that has already ended needs no termination, so this reports success.
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0)
      return {};
    if (!TerminateProcess(process_, 1))
      return last_error();
    return {};
  }
  long pid() const override { return static_cast<long>(pid_); }

private:
  HANDLE process_;
  DWORD pid_;
  HANDLE stdin_write_;
};

} // namespace

Result<SpawnedChild> spawn_piped(const std::filesystem::path& program,
                                 const std::vector<std::string>& unset_env) {
  if (!program.is_absolute())
    return CoreError::io("not an absolute path: " + program.string());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &inherit, 0))
    return last_error();
  if (!CreatePipe(&out_r, &out_w, &inherit, 0))
    return last_error();
  if (!CreatePipe(&err_r, &err_w, &inherit, 0))
    return last_error();
  // The parent's ends must not be inherited: a child holding the write end of its own stdin would
  // never see it close.
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_r;
  startup.hStdOutput = out_w;
  startup.hStdError = err_w;
  PROCESS_INFORMATION info{};
  std::wstring exe = program.wstring();
  std::wstring command_line = L"\"" + exe + L"\"";
  ProcessSpec spec;
  spec.unset_env = unset_env;
  std::wstring env = environment_block(spec);
  const BOOL started = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(),
                                      nullptr, &startup, &info);
  // Captured before the CloseHandle calls, which may overwrite the thread's last error.
  const CoreError start_error = started ? CoreError::io("") : last_error();
  // The child has its own copies by now. Keeping the write ends open here would leave the readers
  // blocked after the child exits.
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!started) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    CloseHandle(err_r);
    return start_error;
  }
  CloseHandle(info.hThread);

  auto events = std::make_shared<ChildEvents>(3);
  auto reader = [](HANDLE h) {
    return [h](char* buf, std::size_t size) -> long {
      DWORD n = 0;
      // A pipe whose write ends are all closed makes ReadFile fail, so -1 is also the usual end of
      // the stream.
      if (!ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr))
        return -1;
      return static_cast<long>(n);
    };
  };
  std::thread([out_r, events, read = reader(out_r)] {
    pump_stream(read, ChildEvent::Kind::Stdout, events);
    CloseHandle(out_r);
  }).detach();
  std::thread([err_r, events, read = reader(err_r)] {
    pump_stream(read, ChildEvent::Kind::Stderr, events);
    CloseHandle(err_r);
  }).detach();
  // The waiting thread gets a handle of its own, because the WindowsChild may be dropped and close
  // the original during the wait.
  HANDLE waitable = nullptr;
  DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &waitable, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  std::thread([waitable, events] {
    WaitForSingleObject(waitable, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(waitable, &code);
    CloseHandle(waitable);
    // Windows has no ending signal to report, so a child ended by kill() shows exit code 1, the
    // value given to TerminateProcess.
    events->push({ChildEvent::Kind::Terminated, {}, static_cast<int>(code), {}});
    events->producer_done();
  }).detach();

  return SpawnedChild{std::make_unique<WindowsChild>(info.hProcess, info.dwProcessId, in_w),
                      events};
}

#endif

} // namespace brindle::platform
