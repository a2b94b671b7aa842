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
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How busy the processes of group `pgid` have been, as one number that grows with any work: the
// bytes each has read and written (files, pipes, sockets alike) and the processor time each has
// used. It also changes when a process joins or leaves the group. Processes that left the group
// (a daemon that made a session of its own) are not counted.
std::uint64_t group_activity(pid_t pgid) {
  std::uint64_t total = 0;
  DIR* proc = opendir("/proc");
  if (!proc)
    return 0;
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
    total += pid + user + system;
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
      total += read_chars + written_chars;
  }
  closedir(proc);
  return total;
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

// A watched child whose run stopped waiting for it (its time-out passed) may go on by itself, but
// it is still ended once it makes no progress for `stall`, and reaped either way.
void watch_in_background(pid_t pid, milliseconds stall) {
  std::thread([pid, stall] {
    const auto look_every = detail::look_interval(stall);
    auto last_progress = Clock::now();
    auto activity = group_activity(pid);
    for (;;) {
      std::this_thread::sleep_for(look_every);
      if (has_ended(pid)) {
        Reaper::instance().adopt(pid);
        return;
      }
      auto now = Clock::now();
      auto seen = group_activity(pid);
      if (seen != activity) {
        activity = seen;
        last_progress = now;
      } else if (now - last_progress >= stall) {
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
  const bool watched = limits.stall.has_value();
  auto spawned = spawn_child(spec, -1, out.fd[1], err.fd[1], watched);
  ::close(out.take(1));
  ::close(err.take(1));
  if (!spawned)
    return spawned.error();
  int fds[2] = {out.take(0), err.take(0)};
  const pid_t pid = *spawned;
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (limits.timeout)
    deadline = started + *limits.timeout;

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
    if (watched)
      watch_in_background(pid, *limits.stall);
    else
      Reaper::instance().adopt(pid);
    return error;
  };

  // The watchdog looks at the group only when the pipes have been quiet for a while.
  const milliseconds look_every = watched ? detail::look_interval(*limits.stall) : milliseconds(0);
  auto last_progress = started;
  auto next_look = started + look_every;
  std::uint64_t activity = watched ? group_activity(pid) : 0;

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
      if (!deadline && !watched) {
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r < 0)
          return CoreError::from_errno(errno);
        break;
      }
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid)
        break;
      if (r < 0 && errno != EINTR)
        return CoreError::from_errno(errno);
    }

    // Wait for output, the deadline or the watchdog's next look, whichever comes first.
    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    if (deadline)
      wake = *deadline;
    if (watched && (!wake || next_look < *wake))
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
          last_progress = Clock::now();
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
    if (deadline && now >= *deadline)
      return abandon(CoreError::io("timed out"));
    if (watched && now >= next_look) {
      next_look = now + look_every;
      if (now - last_progress >= look_every) {
        auto seen = group_activity(pid);
        if (seen != activity) {
          activity = seen;
          last_progress = now;
        } else if (now - last_progress >= *limits.stall) {
          return cut_short(ProcessOutput::Cut::Stalled);
        }
      }
    }
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
