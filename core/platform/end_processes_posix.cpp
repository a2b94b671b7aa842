#include "core/platform/end_processes.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <vector>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <thread>
#include <unistd.h>

namespace brindle::platform {

namespace {

// The short program name and the real user id of a process, from /proc/<pid>/status.
bool process_matches(pid_t pid, std::string_view program, uid_t uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool name_ok = false, uid_ok = false;
  while (std::getline(status, line)) {
    if (line.rfind("Name:\t", 0) == 0) {
      name_ok = std::string_view(line).substr(6) == program;
    } else if (line.rfind("Uid:\t", 0) == 0) {
      uid_ok = std::stoul(line.substr(5)) == uid;
      break;
    }
  }
  return name_ok && uid_ok;
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

} // namespace

void end_processes_named(std::string_view program, std::chrono::milliseconds bound) {
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  std::vector<int> pidfds;
  std::vector<pid_t> without_pidfd;

  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long value = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || value <= 0 || value == self)
        continue;
      const auto pid = static_cast<pid_t>(value);
      if (!process_matches(pid, program, uid))
        continue;
      // Pin the process first, then look again: if the id was reused in between, the second
      // look sees the newcomer and leaves it alone.
      const int pidfd = ::pidfd_open(pid, 0);
      if (pidfd < 0) {
        if (errno != ESRCH && ::kill(pid, SIGKILL) == 0)
          without_pidfd.push_back(pid);
        continue;
      }
      if (process_matches(pid, program, uid) &&
          ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0)
        pidfds.push_back(pidfd);
      else
        ::close(pidfd);
    }
    ::closedir(proc);
  }

  // A pidfd turns readable once its process has exited (a zombie counts).
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (int pidfd : pidfds) {
    pollfd pfd{pidfd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc >= 0 || errno != EINTR)
        break;
    }
    ::close(pidfd);
  }
  for (pid_t pid : without_pidfd) {
    while (!gone_or_zombie(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace brindle::platform
