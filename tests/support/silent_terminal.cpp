#include "tests/support/silent_terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brindle::test {

namespace {

// In the child: a new session whose controlling terminal is a fresh pseudo-terminal. The master
// side stays open and unread, so the terminal neither hangs up nor answers.
bool take_silent_terminal() {
  if (::setsid() < 0)
    return false;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    return false;
  const char* name = ::ptsname(master);
  // The first terminal a session leader opens becomes its controlling terminal.
  if (!name || ::open(name, O_RDWR) < 0)
    return false;
  int tty = ::open("/dev/tty", O_RDWR);
  if (tty < 0)
    return false;
  ::close(tty);
  return true;
}

} // namespace

std::optional<std::string> on_silent_terminal(const std::function<std::string()>& body,
                                              std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    for (const char* name :
         {"GIT_TERMINAL_PROMPT", "GCM_INTERACTIVE", "GIT_ASKPASS", "SSH_ASKPASS"})
      ::unsetenv(name);
    std::string answer = "no terminal";
    if (take_silent_terminal()) {
      try {
        answer = body();
      } catch (...) {
        answer = "exception";
      }
    }
    if (FILE* out = ::fdopen(fds[1], "w")) {
      std::fwrite(answer.data(), 1, answer.size(), out);
      std::fclose(out);
    }
    ::_exit(0);
  }

  ::close(fds[1]);
  std::string answer;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char buffer[4096];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!complete)
    ::kill(-pid, SIGKILL); // the child leads its session's first process group
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete)
    return std::nullopt;
  return answer;
}

} // namespace brindle::test
