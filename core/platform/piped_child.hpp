#pragma once

#include "core/result.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A long-running child with its three standard streams on pipes, read as they come. Used for the
// service that the desktop supervises; short commands go through run_process instead.
namespace brindle::platform {

// Cuts a byte stream into pieces as it arrives: after a line feed, or after a carriage return
// when no line feed is buffered. Each piece keeps its line end; the last one may have none.
class LineCutter {
public:
  std::vector<std::string> feed(std::string_view bytes);
  // The rest of the stream at its end, if any bytes are left.
  std::optional<std::string> finish();

private:
  std::string pending_;
};

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string bytes;            // one piece of output (Stdout, Stderr) or an error text (Error)
  std::optional<int> exit_code; // Terminated: the exit status, none when ended by a signal
  std::optional<int> signal;    // Terminated: the signal that ended it
};

// Events of one child in stream order, closed after the last one was delivered.
class ChildEvents {
public:
  // Waits for the next event; none once the channel is closed and drained.
  std::optional<ChildEvent> next();

  // Producer side, used by the facility's own threads.
  void push(ChildEvent event);
  void producer_done();
  explicit ChildEvents(int producers) : producers_(producers) {}

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ChildEvent> queue_;
  int producers_;
};

// The reading threads of the POSIX and the Windows child.
namespace detail {

// Reads one output stream to its end and hands it on piece by piece. `read_some` answers the
// number of bytes read into the buffer, 0 at the end of the stream and less on an error.
void pump_stream(const std::function<long(char*, std::size_t)>& read_some, ChildEvent::Kind kind,
                 const std::shared_ptr<ChildEvents>& events);

} // namespace detail

// The handle of a started child. Dropping it neither kills nor waits for the child: the
// facility reaps it on a thread of its own.
class ChildHandle {
public:
  virtual ~ChildHandle() = default;
  // Ends the child at once. Only ever reaches our own child: once the child has been reaped the
  // call does nothing, so a process that reuses its id is never hit.
  virtual Result<void> kill() = 0;
  virtual long pid() const = 0;
};

struct SpawnedChild {
  std::unique_ptr<ChildHandle> handle;
  std::shared_ptr<ChildEvents> events;
};

// Starts `program` (an absolute path, never searched on PATH) with no arguments, this process's
// environment less the variables named in `unset_env`, its current folder, default signal
// dispositions, and stdin/stdout/stderr on pipes. Nothing is ever written to its stdin; the write
// end stays open as long as the handle lives.
Result<SpawnedChild> spawn_piped(const std::filesystem::path& program,
                                 const std::vector<std::string>& unset_env = {});

} // namespace brindle::platform
