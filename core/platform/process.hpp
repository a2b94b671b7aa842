#pragma once

#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::platform {

struct ProcessSpec {
  // A bare name is searched on PATH; a path with a "/" is run as given.
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd; // empty: the current folder
  std::vector<std::pair<std::string, std::string>> extra_env;
};

struct ProcessOutput {
  int exit_code = -1; // -1 when ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// Runs a child with both pipes drained together and waits for it. With a timeout, a child still
// running then is left running (never killed) and reaped in the background; the call answers with
// an Io error "timed out". Failing to start it is an Io error with the system's text.
Result<ProcessOutput> run_process(const ProcessSpec& spec,
                                  std::optional<std::chrono::milliseconds> timeout = {});

// Starts a child without waiting for it (its output goes to /dev/null); it is reaped in the
// background so no zombie is left. Only a failure to start it is reported.
Result<void> spawn_detached(const ProcessSpec& spec);

} // namespace brindle::platform
