#pragma once

// What several operations ask of the working copy and the server before they change anything.

#include "core/engine/work_refusals.hpp"
#include "core/git/git_backend.hpp"
#include "core/result.hpp"

#include <string>

namespace brindle {

// Refuses `step` while git has an operation stopped half way or unresolved conflicts.
Result<void> check_no_unfinished_work(GitBackend& git, RefusedStep step);

// Whether the server has the branch: a server that cannot be asked is an error.
Result<bool> on_server(GitBackend& git, const std::string& branch);

} // namespace brindle
