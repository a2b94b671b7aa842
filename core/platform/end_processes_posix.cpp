#include "core/platform/end_processes.hpp"

#include "core/platform/read_file.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <thread>
#include <unistd.h>

namespace brindle::platform {

namespace {

// A file of /proc/<pid>, or none once the process has ended (a stream's read of it would throw
// from the middle of the read then).
std::optional<std::string> proc_file(pid_t pid, const char* name) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/" + name, 64 * 1024);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// The short program name and the real user id of a process, from /proc/<pid>/status.
bool process_matches(pid_t pid, std::string_view program, uid_t uid) {
  auto status = proc_file(pid, "status");
  if (!status)
    return false;
  bool name_ok = false, uid_ok = false;
  for (std::string_view line : split_lines(*status)) {
    if (line.starts_with("Name:\t")) {
      name_ok = line.substr(6) == program;
    } else if (line.starts_with("Uid:\t")) {
      uid_ok = std::strtoul(std::string(line.substr(5)).c_str(), nullptr, 10) == uid;
      break;
    }
  }
  return name_ok && uid_ok;
}

bool gone_or_zombie(pid_t pid) {
  auto stat = proc_file(pid, "stat");
  if (!stat || stat->empty())
    return true;
  const std::string& text = *stat;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

// One process found by name: pinned by a pidfd where the kernel gives one (given back when this
// goes), else by its id.
struct Found {
  int pidfd = -1;
  pid_t pid = 0;

  Found(int pinned, pid_t id) : pidfd(pinned), pid(id) {}
  Found(Found&& other) noexcept : pidfd(std::exchange(other.pidfd, -1)), pid(other.pid) {}
  Found& operator=(Found&& other) noexcept {
    std::swap(pidfd, other.pidfd);
    pid = other.pid;
    return *this;
  }
  ~Found() {
    if (pidfd >= 0)
      ::close(pidfd);
  }
};

bool send_signal(const Found& process, int signal) {
  return process.pidfd >= 0 ? ::pidfd_send_signal(process.pidfd, signal, nullptr, 0) == 0
                            : ::kill(process.pid, signal) == 0;
}

// Waits until the process is gone or a zombie, or the deadline passes; whether it is gone.
bool wait_gone(const Found& process, std::chrono::steady_clock::time_point deadline) {
  if (process.pidfd < 0) {
    while (!gone_or_zombie(process.pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return gone_or_zombie(process.pid);
  }
  // A pidfd turns readable once its process has exited (a zombie counts).
  pollfd pfd{process.pidfd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0)
      return true;
    if (rc == 0 || errno != EINTR)
      return false;
  }
}

// Every process of `program` run by `uid`, this one excepted.
std::vector<Found> find_processes(std::string_view program, uid_t uid) {
  std::vector<Found> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || value <= 0 || value == self)
      continue;
    const auto pid = static_cast<pid_t>(value);
    if (!process_matches(pid, program, uid))
      continue;
    // Pin the process first, then look again: if the id was reused in between, the second look
    // sees the newcomer and leaves it alone.
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
      if (errno != ESRCH)
        found.emplace_back(-1, pid);
      continue;
    }
    Found pinned(pidfd, pid);
    if (process_matches(pid, program, uid))
      found.push_back(std::move(pinned));
  }
  ::closedir(proc);
  return found;
}

} // namespace

void end_processes_named(std::string_view program, std::chrono::milliseconds bound) {
  auto found = find_processes(program, ::getuid());
  // Asked first, so that a service ends its own children (a push, a lock being taken) and says
  // what it cut short; a SIGKILL alone would leave them running on their own. Half the bound is
  // theirs, the rest is for the SIGKILL of whatever still runs then.
  const auto start = std::chrono::steady_clock::now();
  std::erase_if(found, [](const Found& process) { return !send_signal(process, SIGTERM); });
  for (const Found& process : found)
    if (!wait_gone(process, start + bound / 2))
      (void)send_signal(process, SIGKILL);
  for (const Found& process : found)
    (void)wait_gone(process, start + bound);
}

} // namespace brindle::platform
