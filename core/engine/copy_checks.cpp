/*
 * Turns answers from git into results that callers can return as they are, and passes git's own
 * errors on unchanged.
 */
#include "core/engine/copy_checks.hpp"

#include <algorithm>

namespace brindle {

Result<void> check_no_unfinished_work(GitBackend& git, RefusedStep step) {
  auto work = git.unfinished_work();
  if (!work)
    return work.error();
  if (!work->empty())
    return unfinished_work_refusal(*work, step);
  return {};
}

Result<bool> on_server(GitBackend& git, const std::string& branch) {
  auto heads = git.remote_branches(branch);
  if (!heads)
    return heads.error();
  // The name must match exactly, including letter case.
  return std::ranges::find(*heads, branch) != heads->end();
}

} // namespace brindle
