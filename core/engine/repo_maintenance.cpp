// Changing a working copy outside a task: Reset to clean and deleting a branch.

#include "core/engine/engine.hpp"

#include "core/engine/copy_checks.hpp"
#include "core/engine/work_refusals.hpp"
#include "core/git/git_cli.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

} // namespace

Result<void> Engine::reset_repo(const std::string& full_name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  log::info(log_target, "reset to clean",
            {log::text("repo", full_name), log::display("base", entry->base_branch)});
  // The forced checkout takes the base branch as it is; a name starting with "-" would be an
  // option there.
  if (auto valid = validate_branch_name(entry->base_branch); !valid)
    return valid.error();
  if (auto origin = check_origin(*entry); !origin)
    return origin.error();
  // Checked first: a reset to a branch the server no longer has would switch the copy and then
  // fail half way. Without the server, the reset goes back to the branch as last fetched.
  auto base = on_server(*entry->git, entry->base_branch);
  if (base && !*base)
    return base_missing_refusal(full_name, entry->base_branch);
  if (!base) {
    auto fetched = entry->git->has_remote_tracking_branch(entry->base_branch);
    if (!fetched)
      return fetched.error();
    if (!*fetched)
      return base.error();
  }
  return entry->git->reset_to_remote(entry->base_branch);
}

Result<void> Engine::delete_repo_branch(const std::string& full_name, const std::string& name) {
  auto entry = find_repo(full_name);
  if (!entry)
    return entry.error();
  log::info(log_target, "delete branch", {log::text("repo", full_name), log::text("branch", name)});
  return entry->git->delete_branch(name);
}

} // namespace brindle
