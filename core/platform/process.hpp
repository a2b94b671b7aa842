#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::platform {

struct ProcessSpec {
  // A bare name is searched on PATH; a path with a "/" is run as given.
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd; // empty: the current folder
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Variables of this process that the child does not get (extra_env still sets its own).
  std::vector<std::string> unset_env = {};
};

struct ProcessOutput {
  // Set when a limit of RunLimits cut the run short; the output is what had arrived by then.
  enum class Cut {
    None,
    Stalled,     // no progress for RunLimits::stall: the child and all it started were ended
    Overran,     // still running at RunLimits::deadline: ended the same way
    KeptFailing, // RunLimits::failure_line seen max_failures times: ended the same way
    TooMuchOut,  // more standard output than RunLimits::max_out
    TooMuchErr,  // more standard error than RunLimits::max_err
  };

  int exit_code = -1; // -1 when ended by a signal or cut short
  std::string out;
  std::string err;
  Cut cut = Cut::None;
  bool success() const { return cut == Cut::None && exit_code == 0; }
};

// What one run may take.
struct RunLimits {
  // The whole run. A child still running then is left running and reaped in the background
  // (with a stall limit, it is still ended once it stalls); the run is the Io error "timed out".
  std::optional<std::chrono::milliseconds> timeout;
  // The longest the child, with everything it started, may go without progress: a byte on
  // either pipe, data read or written by any of its processes (files, pipes, sockets), a process
  // started or ended, or processor time above busy_share of a core. A quiet upload or a long
  // compression is progress; a child that waits on a server that stopped answering is not, though
  // it wakes up now and then to look. Past it the child's process group is ended (SIGTERM, then
  // SIGKILL after a short grace) and the run yields Cut::Stalled.
  std::optional<std::chrono::milliseconds> stall;
  // The whole run, for a child that must be done by then however busy it looks: past it the
  // child is ended as for a stall and the run yields Cut::Overran. (`timeout` instead lets it go
  // on by itself.)
  std::optional<std::chrono::milliseconds> deadline;
  // A line the child writes on standard error each time it meets a failure that trying again does
  // not mend (the server refusing a credential). Once it has been seen `max_failures` times the
  // child is going round in circles, making requests that move data and so look like progress; it
  // is ended as for a stall and the run yields Cut::KeptFailing. Empty: nothing is looked for.
  std::string failure_line;
  std::size_t max_failures = 3;
  // The most bytes taken of each pipe; past either the run stops reading at once and yields
  // TooMuchOut or TooMuchErr. The pipes are closed, so the child ends on its next write; a child
  // with any of the limits above but `timeout` is ended with its group as for a stall.
  std::size_t max_out = SIZE_MAX;
  std::size_t max_err = SIZE_MAX;
};

// Runs a child with both pipes drained together and waits for it, within `limits`. The child
// leads a process group of its own (on Windows, a job), so that it can be ended together with
// everything it starts. Whatever happens, the child is reaped: by this call or, once the call has
// stopped waiting, in the background. Failing to start it is an Io error with the system's text,
// and after end_all_children the Io error "the service is stopping".
Result<ProcessOutput> run_process(const ProcessSpec& spec, const RunLimits& limits = {});

// What an error says of a run that did not succeed: why it was cut short ("{command} made no
// progress for 60 s and was stopped", "{command} printed more than 64 MiB; the rest was not
// read", ...), or else its standard error, decoded, trimmed and cut to error_text_limit.
std::string failure_text(std::string_view command, const ProcessOutput& output,
                         const RunLimits& limits);

// Starts a child without waiting for it (its output goes to /dev/null); it is reaped in the
// background so no zombie is left. Only a failure to start it is reported.
Result<void> spawn_detached(const ProcessSpec& spec);

// For a program that is stopping: ends every child of run_process that has not been reaped yet,
// those it stopped waiting for included, each with everything it started (SIGTERM, then SIGKILL
// to whatever is left after `grace`), and refuses to start any more, so that nothing the program
// began goes on after it (a push landing once the service is gone). Yields the command line of
// each child it ended.
std::vector<std::string> end_all_children(std::chrono::milliseconds grace);

// What the POSIX and the Windows runs share.
namespace detail {

using Clock = std::chrono::steady_clock;

// How often a watched run looks at a child whose pipes are quiet: a few times per stall limit.
std::chrono::milliseconds look_interval(std::chrono::milliseconds stall);

// When the whole-run limits of a run started at `started` fall due.
struct DueTimes {
  DueTimes(const RunLimits& limits, Clock::time_point started);
  std::optional<Clock::time_point> timeout;  // RunLimits::timeout: let go of the child
  std::optional<Clock::time_point> deadline; // RunLimits::deadline: end it
};

// Whether `limits` may end the child (with everything it started) rather than let it go.
bool may_end_child(const RunLimits& limits);

// The share of one processor core that a child's processes must use, while nothing else moves,
// for their work to count as progress. A compression uses a whole core; git's HTTP helper waiting
// for a server that took a push and never answers wakes about 30 times a second, for about 1%.
constexpr double busy_share = 0.1;

// What a look at a child and everything it started finds.
struct Activity {
  // Grows with any data read or written, and changes when a process starts or ends.
  std::uint64_t moved = 0;
  // Processor time used, all processes together.
  std::chrono::milliseconds busy{0};
};

// The stall limit's bookkeeping: when the child last made progress, by what RunLimits::stall
// counts as progress.
class ProgressWatch {
public:
  ProgressWatch(std::chrono::milliseconds stall, Activity first, Clock::time_point now)
      : stall_(stall), last_(first), last_at_(now), last_progress_(now) {}

  // Output arrived on a pipe.
  void output_arrived(Clock::time_point now) { last_progress_ = now; }
  // A new look at the child: true once it has made no progress for the stall limit.
  bool stalled(Activity seen, Clock::time_point now);
  Clock::duration quiet_for(Clock::time_point now) const { return now - last_progress_; }

private:
  std::chrono::milliseconds stall_;
  Activity last_;                   // what the last look that saw progress found
  Clock::time_point last_at_;       // when it looked
  Clock::time_point last_progress_; // that look, or output arriving since
};

// How often `line` occurs in a stream read in pieces, each occurrence counted once however the
// pieces cut it.
class LineCount {
public:
  explicit LineCount(std::string line) : line_(std::move(line)) {}
  // `so_far` is everything read until now; yields the count.
  std::size_t update(std::string_view so_far);

private:
  std::string line_;
  std::size_t count_ = 0;
  std::size_t searched_ = 0; // where the next search starts
};

} // namespace detail

} // namespace brindle::platform
