#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// A program a test or a benchmark runs beside itself (the service, the Gitea stand-in): started
// with its arguments and environment, watched until its port answers or a line appears, and ended
// and reaped at the latest when the object goes.
namespace brindle::test {

struct ChildSpec {
  enum class Stream { None, Stdout, Stderr };

  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // Set over this process's environment, and taken out of it, for the child.
  std::vector<std::pair<std::string, std::string>> set_env = {};
  std::vector<std::string> unset_env = {};
  // The stream read into output() as it comes. Standard input is always /dev/null.
  Stream read = Stream::None;
  // The stream is left unread, its pipe filling up as a parent that stopped draining it lets it,
  // until resume_reading().
  bool hold_output = false;
  // The streams not read go to /dev/null instead of this process's own.
  bool quiet = false;
  // Non-zero: the most files it may open, as its soft and hard limit, or only as its soft one (so
  // it may raise it). A shell sets the limit and then becomes the program, keeping the process id.
  int open_file_limit = 0;
  bool soft_file_limit_only = false;
  // What ends it when the test is done with it.
  int stop_signal = SIGTERM;
};

class ChildProcess {
public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(ChildSpec spec);
  // stop(), and closes the output.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 once it has been reaped.
  pid_t pid() const { return pid_; }
  // Whether it still runs; reaps it when it has ended.
  bool running();
  // Everything read so far of the stream the spec names.
  std::string output() const;

  // Whether the output came to hold `text` before the program ended and before `limit`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);
  // Whether something accepted a connection on 127.0.0.1:port before the program ended and
  // before `limit`.
  bool wait_for_port(int port, std::chrono::milliseconds limit);
  // Waits until the program has closed the stream being read and has ended; its exit code (-1
  // when a signal ended it), or none when that has not happened within `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  // Stops reading and closes this end of the pipe, as a parent that quits does: the program's
  // next writes fail.
  void close_output();
  // Starts reading a stream held by ChildSpec::hold_output.
  void resume_reading() { hold_output_.store(false); }
  // Sends the stop signal if it still runs, and reaps it.
  void stop();

private:
  void read_output();
  void reaped(int status);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int output_fd_ = -1;
  std::atomic<bool> stop_reading_{false};
  std::atomic<bool> hold_output_{false};
  std::atomic<bool> output_ended_{false};
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
  int stop_signal_;
};

} // namespace brindle::test
