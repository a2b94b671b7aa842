#include "core/engine/project_registry.hpp"

#include "core/git/git_cli.hpp"
#include "core/lfs/lfs_cli.hpp"

#include <fmt/format.h>
#include <memory>
#include <system_error>

namespace brindle {

namespace {

// Gitea's own rule for owner and repository names.
bool is_gitea_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  return true;
}

} // namespace

Result<void> validate_full_name(std::string_view full_name) {
  auto slash = full_name.find('/');
  if (slash == std::string_view::npos || !is_gitea_name(full_name.substr(0, slash)) ||
      !is_gitea_name(full_name.substr(slash + 1)))
    return CoreError::config(fmt::format(
        "invalid repository name {}: expected owner/name, each made of letters, digits, "
        "\"-\", \"_\" and \".\"",
        dump_json(Json(std::string(full_name)))));
  return {};
}

OrderedJson configured_repo_json(const RepoConfig& repo) {
  OrderedJson json = OrderedJson::object();
  json["base_branch"] = repo.base_branch;
  json["full_name"] = repo.full_name;
  json["path"] = repo.path.string();
  return json;
}

Result<std::vector<RepoConfig>> list_configured_repos(const ConfigFile& file) {
  auto config = file.reload();
  if (!config)
    return config.error();
  return std::move(config->repos);
}

Result<std::vector<RepoInfo>> list_available_repos(GiteaBackend& gitea) {
  return gitea.list_repos();
}

RepoEntry make_repo_entry(const RepoConfig& repo, const Limits& limits) {
  return RepoEntry{repo.full_name, repo.base_branch, std::make_shared<LfsCli>(repo.path, limits),
                   std::make_shared<GitCli>(repo.path, limits)};
}

Result<void> add_repo(EngineWorker& worker, ConfigFile& file, const AddRepoReq& req,
                      const RepoEntryFactory& make_entry) {
  if (auto valid = validate_full_name(req.full_name); !valid)
    return valid.error();
  // A NUL would cut the folder short for the checks below, but not in the file.
  if (req.path.find('\0') != std::string::npos)
    return CoreError::config(
        fmt::format("the project folder {} is no folder path", dump_json(Json(req.path))));
  // A relative folder would be taken from the service's own working folder, not the user's.
  if (!std::filesystem::path(req.path).is_absolute())
    return CoreError::config(
        fmt::format("the project folder must be a full path, not {}", dump_json(Json(req.path))));
  std::error_code ec;
  auto git_dir = std::filesystem::status(std::filesystem::path(req.path) / ".git", ec);
  if (ec || !std::filesystem::exists(git_dir))
    return CoreError::config(fmt::format("{} is not a git repository (no .git found)", req.path));

  RepoConfig repo{req.full_name, req.path, req.base_branch.value_or("main")};
  // The base branch reaches git command lines as it is; refuse what git would not take as a
  // branch name (an option, above all) before anything is changed.
  if (auto valid = validate_branch_name(repo.base_branch); !valid)
    return CoreError::config(valid.error().detail());

  // A copy whose remote cannot be read is added all the same; its pushes are then not checked
  // against the server's locks.
  (void)GitCli(req.path).enable_lock_verification();

  // Queued, not waited for: the registration needs the engine only for an instant, but its turn
  // may come after a long operation, and nothing here depends on it. Every job queued after it,
  // a request sent once this one has its answer included, finds the repository registered.
  worker.submit([entry = make_entry(repo)](Engine& engine) { engine.register_repo(entry); }, [] {});

  return file.update([&repo](Config& config) { upsert_repo_config(config, repo); });
}

} // namespace brindle
