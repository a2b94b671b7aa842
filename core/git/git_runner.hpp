#pragma once

#include "core/limits.hpp"
#include "core/platform/process.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace brindle {

// What a git command that ran gave back.
struct GitOutput {
  bool ok = false; // it exited with 0 and no limit cut it short
  // ok: the standard output decoded as UTF-8 (invalid bytes become U+FFFD), untrimmed. Otherwise
  // why it failed, as platform::failure_text says it, naming the command "git {subcommand}" (for
  // git-lfs "git lfs {subcommand}").
  std::string text;
  // ok: what it wrote on standard error, decoded the same way (git-lfs reports some failures
  // there while exiting with 0).
  std::string err;
  // Not ok: what it had written on standard output, decoded the same way (git-lfs names the
  // locked files that stopped a push there).
  std::string failed_out;
};

// The one way the service starts git, for the working-copy operations and the git-lfs commands
// alike: `git -C {working_copy} {args...}`, each argument passed as it is (no shell), within
// `limits`. The child gets the service's environment with GIT_TERMINAL_PROMPT=0 and
// GCM_INTERACTIVE=Never: nobody is there to answer a credential prompt, so git, git-lfs and the
// credential manager fail at once instead of waiting for an answer.
//
// git and git-lfs give up a connection to the server on their own once it has been silent for
// `server_stall` (git's low-speed limit of 1 byte a second, git-lfs's activity time-out), which
// tells the user more than a stall of the whole command would. And a command whose credentials
// the server refuses max_failures times is stopped: git-lfs asks the credential helper again
// after each refusal, and a helper that keeps offering the same stale password would have it
// retry for ever.
//
// Io when git cannot be started ("program not found" when it is not on PATH) or waited for, and
// "timed out" past `limits.timeout`.
Result<GitOutput> run_git_command(const std::filesystem::path& working_copy,
                                  const std::vector<std::string>& args,
                                  const platform::RunLimits& limits,
                                  Limits::Millis server_stall = Limits{}.server_stall);

} // namespace brindle
