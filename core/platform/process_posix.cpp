#include "core/platform/process.hpp"

#include "core/platform/spawn_child.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brindle::platform {

namespace {

// Every child of run_process from its start until it is reaped, so that a stopping program can
// end them all. A child leaves only as it is reaped, under the same lock that ending them takes:
// until then its id, and its group's, cannot pass to another process.
class Children {
public:
  static Children& instance() {
    // Never destroyed: the reaper's thread may still use it at exit.
    static Children* children = new Children;
    return *children;
  }

  // Starts the child as spawn_child does, leading a process group of its own, unless the program
  // is stopping.
  Result<pid_t> start(const ProcessSpec& spec, int out, int err) {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return CoreError::io("the service is stopping");
    auto pid = spawn_child(spec, -1, out, err, true);
    if (pid)
      running_.emplace(*pid, command_line(spec));
    return pid;
  }

  // Reaps `pid` if it has ended; true once it is reaped (also by someone else).
  bool try_reap(pid_t pid, int& status) {
    std::lock_guard lock(mutex_);
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      running_.erase(pid);
      return true;
    }
    return false;
  }

  std::vector<std::string> end_all(std::chrono::milliseconds grace);

private:
  static std::string command_line(const ProcessSpec& spec) {
    std::string line = spec.program;
    for (const auto& arg : spec.args)
      line += " " + arg;
    return line;
  }

  std::mutex mutex_;
  std::map<pid_t, std::string> running_;
  bool stopping_ = false;
};

bool try_reap(pid_t pid, int& status) {
  return Children::instance().try_reap(pid, status);
}

// Children we stopped waiting for are handed here and waited for, so none is left a zombie.
// One long-lived thread sweeps them; it sleeps while there is nothing to reap.
class Reaper {
public:
  static Reaper& instance() {
    // Never destroyed: the thread may outlive static destruction at exit.
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void adopt(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pids_.push_back(pid);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        return try_reap(pid, status);
      });
      if (!pids_.empty())
        wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool started_ = false;
};

bool is_bare_name(const std::string& program) {
  return program.find('/') == std::string::npos;
}

// The parent's environment less the unset variables, with the extra variables replacing any of
// the same name.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped =
        std::any_of(spec.extra_env.begin(), spec.extra_env.end(),
                    [&](const auto& kv) { return kv.first == name; }) ||
        std::find(spec.unset_env.begin(), spec.unset_env.end(), name) != spec.unset_env.end();
    if (!dropped)
      vars.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.extra_env)
    vars.push_back(key + "=" + value);
  return vars;
}

} // namespace

Result<pid_t> spawn_child(const ProcessSpec& spec, int in, int out, int err, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // Descriptors the rest of the program opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string cwd = spec.cwd.string();
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& v : env)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A working folder that is missing fails the same way; only with the folder in place does
    // ENOENT for a bare name mean that the program is not on PATH.
    std::error_code ec;
    if (rc == ENOENT && is_bare_name(spec.program) &&
        (cwd.empty() || std::filesystem::is_directory(cwd, ec)))
      return CoreError::io("program not found");
    return CoreError::from_errno(rc);
  }
  return pid;
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

using detail::Clock;
using std::chrono::milliseconds;

// What the processes of group `pgid` have done so far: the bytes each has read and written
// (files, pipes, sockets alike), with the process ids summed in so that a process joining or
// leaving the group shows too, and the processor time they have used. Processes that left the
// group (a daemon that made a session of its own) are not counted.
detail::Activity group_activity(pid_t pgid) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  detail::Activity activity;
  unsigned long long ticks = 0;
  DIR* proc = opendir("/proc");
  if (!proc)
    return activity;
  char path[64];
  char text[1024];
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0)
      continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
      continue;
    text[got] = '\0';
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime ..."; comm may hold anything, so the fields are read after the last ')'.
    const char* after = std::strrchr(text, ')');
    long group = 0;
    unsigned long long user = 0, system = 0;
    if (!after ||
        std::sscanf(after + 1, " %*c %*d %ld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &group,
                    &user, &system) != 3 ||
        group != pgid)
      continue;
    activity.moved += static_cast<std::uint64_t>(pid);
    ticks += user + system;
    std::snprintf(path, sizeof path, "/proc/%ld/io", pid);
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
      continue;
    text[got] = '\0';
    unsigned long long read_chars = 0, written_chars = 0;
    if (std::sscanf(text, "rchar: %llu wchar: %llu", &read_chars, &written_chars) == 2)
      activity.moved += read_chars + written_chars;
  }
  closedir(proc);
  if (ticks_per_second > 0)
    activity.busy = milliseconds(ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
  return activity;
}

// Has the child `pid` ended? Leaves it unreaped, so its id (and its group's) cannot be reused.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Ends the group that child `pid` leads: SIGTERM first, so that git can remove its lock and
// temporary files, then SIGKILL for whatever is left. The leader is not reaped before the last
// signal, so the group's id still belongs to it; the reaper takes it afterwards.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto until = Clock::now() + milliseconds(1000);
  while (!has_ended(pid) && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  ::kill(-pid, SIGKILL);
  Reaper::instance().adopt(pid);
}

std::vector<std::string> Children::end_all(milliseconds grace) {
  // The lock is held throughout: nothing is reaped, so no id signalled can belong to a stranger,
  // and nothing new starts.
  std::lock_guard lock(mutex_);
  stopping_ = true;
  std::vector<std::string> ended;
  for (const auto& [pid, line] : running_) {
    if (has_ended(pid))
      continue;
    ::kill(-pid, SIGTERM);
    ended.push_back(line);
  }
  // SIGTERM lets git remove its lock files; what has not gone after the grace is killed.
  auto until = Clock::now() + grace;
  auto all_ended = [&] {
    return std::all_of(running_.begin(), running_.end(),
                       [](const auto& child) { return has_ended(child.first); });
  };
  while (!all_ended() && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  for (const auto& child : running_)
    ::kill(-child.first, SIGKILL);
  return ended;
}

// A watched child whose run stopped waiting for it (its time-out passed) may go on by itself, but
// it is still ended once it makes no progress for `stall`, and reaped either way.
void watch_in_background(pid_t pid, milliseconds stall) {
  std::thread([pid, stall] {
    const auto look_every = detail::look_interval(stall);
    detail::ProgressWatch watch(stall, group_activity(pid), Clock::now());
    for (;;) {
      std::this_thread::sleep_for(look_every);
      if (has_ended(pid)) {
        Reaper::instance().adopt(pid);
        return;
      }
      if (watch.stalled(group_activity(pid), Clock::now())) {
        end_group(pid);
        return;
      }
    }
  }).detach();
}

} // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec, const RunLimits& limits) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return CoreError::from_errno(errno);
  auto spawned = Children::instance().start(spec, out.fd[1], err.fd[1]);
  ::close(out.take(1));
  ::close(err.take(1));
  if (!spawned)
    return spawned.error();
  int fds[2] = {out.take(0), err.take(0)};
  const pid_t pid = *spawned;
  const auto started = Clock::now();
  const detail::DueTimes due(limits, started);
  const bool watched = detail::may_end_child(limits);

  // Whatever happens from here on, the child is waited for: by us, or by the reaper.
  auto let_go = [&] {
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (watched)
      end_group(pid);
    else
      Reaper::instance().adopt(pid);
  };
  ProcessOutput result;
  auto cut_short = [&](ProcessOutput::Cut cut) -> Result<ProcessOutput> {
    let_go();
    result.cut = cut;
    return result;
  };
  auto abandon = [&](CoreError error) -> Result<ProcessOutput> {
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (limits.stall)
      watch_in_background(pid, *limits.stall);
    else
      Reaper::instance().adopt(pid);
    return error;
  };

  // The stall watch looks at the group only when the pipes have been quiet for a while.
  std::optional<detail::ProgressWatch> watch;
  milliseconds look_every(0);
  if (limits.stall) {
    watch.emplace(*limits.stall, group_activity(pid), started);
    look_every = detail::look_interval(*limits.stall);
  }
  auto next_look = started + look_every;
  detail::LineCount failures(limits.failure_line);

  std::string* sinks[2] = {&result.out, &result.err};
  const std::size_t caps[2] = {limits.max_out, limits.max_err};
  const ProcessOutput::Cut overflow[2] = {ProcessOutput::Cut::TooMuchOut,
                                          ProcessOutput::Cut::TooMuchErr};
  char buffer[65536];
  int status = 0;
  auto pause = milliseconds(1);
  for (;;) {
    const bool pipes_open = fds[0] >= 0 || fds[1] >= 0;
    if (!pipes_open) {
      // Both pipes are closed but the child may still be running.
      if (!due.timeout && !watched) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
          if (errno != EINTR)
            return CoreError::from_errno(errno);
      }
      if (try_reap(pid, status))
        break;
    }

    // Wait for output, a limit or the watch's next look, whichever comes first.
    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    for (const auto& at : {due.timeout, due.deadline})
      if (at && (!wake || *at < *wake))
        wake = *at;
    if (watch && (!wake || next_look < *wake))
      wake = next_look;
    if (!pipes_open) {
      auto soon = now + pause;
      pause = std::min(pause * 2, milliseconds(20));
      if (!wake || soon < *wake)
        wake = soon;
    }
    int wait_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<milliseconds>(*wake - now).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }

    if (pipes_open) {
      pollfd pfds[2];
      nfds_t n = 0;
      int which[2];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
          pfds[n] = {fds[i], POLLIN, 0};
          which[n++] = i;
        }
      }
      int rc = ::poll(pfds, n, wait_ms);
      if (rc < 0 && errno != EINTR)
        return abandon(CoreError::from_errno(errno));
      for (nfds_t k = 0; rc > 0 && k < n; ++k) {
        if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
          continue;
        int i = which[k];
        ssize_t got = ::read(fds[i], buffer, sizeof buffer);
        if (got > 0) {
          auto size = static_cast<std::size_t>(got);
          if (size > caps[i] - sinks[i]->size())
            return cut_short(overflow[i]);
          sinks[i]->append(buffer, size);
          if (watch)
            watch->output_arrived(Clock::now());
          if (i == 1 && !limits.failure_line.empty() &&
              failures.update(result.err) >= limits.max_failures)
            return cut_short(ProcessOutput::Cut::KeptFailing);
        } else if (got == 0) {
          close_fd(fds[i]);
        } else if (errno != EINTR && errno != EAGAIN) {
          return abandon(CoreError::from_errno(errno));
        }
      }
    } else if (wait_ms > 0) {
      std::this_thread::sleep_for(milliseconds(wait_ms));
    }

    now = Clock::now();
    if (due.deadline && now >= *due.deadline)
      return cut_short(ProcessOutput::Cut::Overran);
    if (due.timeout && now >= *due.timeout)
      return abandon(CoreError::io("timed out"));
    if (watch && now >= next_look) {
      next_look = now + look_every;
      if (watch->quiet_for(now) >= look_every && watch->stalled(group_activity(pid), now))
        return cut_short(ProcessOutput::Cut::Stalled);
    }
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> end_all_children(std::chrono::milliseconds grace) {
  return Children::instance().end_all(grace);
}

Result<void> spawn_detached(const ProcessSpec& spec) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0)
    return CoreError::from_errno(errno);
  auto spawned = spawn_child(spec, null_fd, null_fd, null_fd);
  ::close(null_fd);
  if (!spawned)
    return spawned.error();
  Reaper::instance().adopt(*spawned);
  return {};
}

} // namespace brindle::platform
