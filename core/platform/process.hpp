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
    Stalled,    // no progress for RunLimits::stall: the child and all it started were ended
    TooMuchOut, // more standard output than RunLimits::max_out
    TooMuchErr, // more standard error than RunLimits::max_err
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
  // either pipe, data read or written by any of its processes (files, pipes, sockets), or
  // processor time used. A quiet upload or a long compression is progress; a child that waits on
  // a server that stopped answering is not. Past it the child's process group is ended (SIGTERM,
  // then SIGKILL after a short grace) and the run yields Cut::Stalled. The child then runs in a
  // process group of its own.
  std::optional<std::chrono::milliseconds> stall;
  // The most bytes taken of each pipe; past either the run stops reading at once and yields
  // TooMuchOut or TooMuchErr. The pipes are closed, so the child ends on its next write; a child
  // with a stall limit is ended with its group as for a stall.
  std::size_t max_out = SIZE_MAX;
  std::size_t max_err = SIZE_MAX;
};

// Runs a child with both pipes drained together and waits for it, within `limits`. Whatever
// happens, the child is reaped: by this call or, once the call has stopped waiting, in the
// background. Failing to start it is an Io error with the system's text.
Result<ProcessOutput> run_process(const ProcessSpec& spec, const RunLimits& limits = {});

// What an error says of a run that did not succeed: why it was cut short ("{command} made no
// progress for 60 s and was stopped", "{command} printed more than 64 MiB; the rest was not
// read", ...), or else its standard error, decoded, trimmed and cut to error_text_limit.
std::string failure_text(std::string_view command, const ProcessOutput& output,
                         const RunLimits& limits);

// Starts a child without waiting for it (its output goes to /dev/null); it is reaped in the
// background so no zombie is left. Only a failure to start it is reported.
Result<void> spawn_detached(const ProcessSpec& spec);

// What the POSIX and the Windows runs share.
namespace detail {
// How often a watched run looks at a child whose pipes are quiet: a few times per stall limit.
std::chrono::milliseconds look_interval(std::chrono::milliseconds stall);
} // namespace detail

} // namespace brindle::platform
