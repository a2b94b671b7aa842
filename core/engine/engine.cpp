// The engine's registry of repositories, the look-ups of tasks and repositories that every
// operation starts with, and the origin check of every operation that talks to the server.
// Each family of operations has a file of its own beside this one, named after it.

#include "core/engine/engine.hpp"

#include "core/engine/work_refusals.hpp"
#include "core/git/remote_address.hpp"
#include "core/http/web_url.hpp"
#include "core/log.hpp"
#include "core/model/repo_path.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>

namespace brindle {

namespace {

constexpr std::string_view log_target = "brindle_core::engine";

// Every path is checked before any of them reaches git-lfs, so a refused request takes no lock.
Result<void> validate_repo_paths(const std::vector<std::string>& paths,
                                 const std::set<std::string>* recorded) {
  // Stops at the first invalid path, so the error is about that one alone. An empty list passes.
  for (const auto& path : paths) {
    // Without a recorded set each path is validated; with one, a path found in it is accepted in
    // whatever form it was recorded.
    if (recorded && recorded->contains(path))
      continue;
    if (auto valid = validate_repo_path(path); !valid)
      return valid;
  }
  return {};
}

} // namespace

CoreError repo_not_found(std::string_view full_name) {
  return CoreError::not_found(fmt::format("repo {}", full_name));
}

std::string repo_full_name(std::string_view owner, std::string_view repo) {
  return fmt::format("{}/{}", owner, repo);
}

Engine::Engine(std::string user, std::shared_ptr<GiteaBackend> gitea, TaskStore store,
               std::string server_url)
    : user_(std::move(user)), server_url_(std::move(server_url)), store_(std::move(store)),
      gitea_(std::move(gitea)) {}

void Engine::register_repo(RepoEntry entry) {
  // The name is copied out first, because the entry itself is moved into the map under that key.
  auto name = entry.full_name;
  repos_.insert_or_assign(std::move(name), std::move(entry));
}

// Hands out a copy of the entry, but its two backends are shared pointers, so each copy works
// through the same adapters.
Result<RepoEntry> Engine::find_repo(std::string_view full_name) const {
  auto it = repos_.find(std::string(full_name));
  if (it == repos_.end())
    return repo_not_found(full_name);
  return it->second;
}

Result<Task> Engine::find_task(const Uuid& id) const {
  auto task = store_.find_task(id);
  if (!task)
    return CoreError::not_found(fmt::format("task {}", id.to_string()));
  return *task;
}

// Fails with NotFound in two cases: no such task, or a task whose repository is not registered
// now.
Result<std::pair<Task, RepoEntry>> Engine::find_task_and_repo(const Uuid& id) const {
  auto task = find_task(id);
  if (!task)
    return task.error();
  auto entry = find_repo(task->repo);
  if (!entry)
    return entry.error();
  return std::pair{std::move(*task), std::move(*entry)};
}

Result<std::pair<Task, RepoEntry>> Engine::find_task_and_repo(const Uuid& id,
                                                              const std::vector<std::string>& paths,
                                                              bool recorded_pass) const {
  auto found = find_task_and_repo(id);
  if (!found)
    return found;
  // The pointer refers to the set inside found, which outlives the call. A null pointer, as
  // check-out gets by passing false, turns the exemption off.
  if (auto valid = validate_repo_paths(paths, recorded_pass ? &found->first.files : nullptr);
      !valid)
    return valid.error();
  return found;
}

// Only a failed save matters here: the bool inside a successful result is not looked at.
void Engine::record_after_failure(Result<bool> saved, const Uuid& id) {
  if (!saved)
    log::warn(
        log_target, "task not saved after a failed step",
        {log::display("task_id", id.to_string()), log::display("error", saved.error().display())});
}

// Three outcomes: an error when the origin cannot be read, an empty optional when it matches, and
// otherwise both addresses for the refusal to show.
Result<std::optional<OriginMismatch>> origin_mismatch(const RepoEntry& entry,
                                                      std::string_view server_url) {
  OriginMismatch mismatch{
      "", fmt::format("{}/{}", without_trailing_slashes(server_url), entry.full_name)};
  auto url = entry.git->origin_url();
  if (!url)
    return url.error();
  if (is_clone_of(*url, entry.full_name))
    return std::optional<OriginMismatch>{};
  // The origin may carry a user name and password, which must not reach a message.
  mismatch.origin = without_credentials(*url);
  return std::optional{std::move(mismatch)};
}

// Each check wraps an optional in a Result, so the first test asks whether it could be answered
// and the second whether it found a mismatch. The origin goes first: a wrong one is reported
// without asking git-lfs.
Result<void> Engine::check_origin(const RepoEntry& entry) const {
  auto mismatch = origin_mismatch(entry, server_url_);
  if (!mismatch)
    return mismatch.error();
  if (*mismatch)
    return wrong_origin_refusal(entry.full_name, **mismatch);
  auto endpoint = lfs_endpoint_mismatch(entry, server_url_);
  if (!endpoint)
    return endpoint.error();
  if (*endpoint)
    return wrong_lfs_endpoint_refusal(entry.full_name, **endpoint);
  return {};
}

Result<std::optional<LfsEndpointMismatch>> lfs_endpoint_mismatch(const RepoEntry& entry,
                                                                 std::string_view server_url) {
  auto endpoint = entry.lfs->lock_endpoint();
  if (!endpoint)
    return endpoint.error();
  // Gitea serves a repository's Git LFS at "{repository}.git/info/lfs", and nowhere else: what
  // comes before it must name the project's repository as its origin must.
  constexpr std::string_view suffix = "/info/lfs";
  std::string_view url = without_trailing_slashes(*endpoint);
  // The suffix test must come first, since it keeps the subtraction from wrapping on a shorter
  // address. For "{server}/art/game.git/info/lfs" the nine characters of the suffix are cut, and
  // "{server}/art/game.git" is compared with "art/game".
  if (url.ends_with(suffix) &&
      is_clone_of(url.substr(0, url.size() - suffix.size()), entry.full_name))
    return std::optional<LfsEndpointMismatch>{};
  return std::optional<LfsEndpointMismatch>{LfsEndpointMismatch{
      without_credentials(*endpoint),
      fmt::format("{}/{}.git/info/lfs", without_trailing_slashes(server_url), entry.full_name)}};
}

std::vector<Task> Engine::list_tasks() const {
  return store_.snapshot_tasks();
}

} // namespace brindle
