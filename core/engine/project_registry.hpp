#pragma once

// The projects of the service: the repositories written in config.toml and those the signed-in
// user can reach on the server. None of these is engine work; add_repo queues only the
// registration itself.
//
// add_repo blocks (two git commands, a file rewrite): run it on a blocking pool, never on the
// engine's worker and never on an io thread.

#include "core/engine/engine.hpp"
#include "core/engine/engine_worker.hpp"
#include "core/gitea/gitea_backend.hpp"
#include "core/limits.hpp"
#include "core/model/config.hpp"
#include "core/model/config_file.hpp"
#include "core/result.hpp"
#include "core/util/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

// A working copy to make a project, as a client asks for it.
struct AddRepoReq {
  std::string full_name;
  std::string path;
  std::optional<std::string> base_branch; // none: "main"
};
constexpr auto json_record(json::For<AddRepoReq>) {
  return json::record("AddRepoReq", json::required("full_name", &AddRepoReq::full_name),
                      json::required("path", &AddRepoReq::path),
                      json::defaulted("base_branch", &AddRepoReq::base_branch));
}

// {"base_branch", "full_name", "path"} in this order.
OrderedJson configured_repo_json(const RepoConfig& repo);

// The configured repositories, in file order, read anew from the file.
Result<std::vector<RepoConfig>> list_configured_repos(const ConfigFile& file);
// The server's repositories the client's user can reach.
Result<std::vector<RepoInfo>> list_available_repos(GiteaBackend& gitea);

// The registry entry of a configured repository: new git and git-lfs adapters over its path,
// whose children keep to `limits`.
RepoEntry make_repo_entry(const RepoConfig& repo, const Limits& limits = {});
using RepoEntryFactory = std::function<RepoEntry(const RepoConfig&)>;

// "owner/name" with both parts in Gitea's name rule (letters, digits, "-", "_", "."; not "." or
// ".."); Config naming the text otherwise.
Result<void> validate_full_name(std::string_view full_name);

// Makes a local working copy a project: checks the name, the folder (a full path) and the copy,
// turns on lock verification for its remote, queues its registration in the engine (one short
// job, not waited for) and appends it to the configuration file. Nothing is changed when a check
// fails; a failure after the registration leaves the repository registered until the service ends.
Result<void> add_repo(
    EngineWorker& worker, ConfigFile& file, const AddRepoReq& req,
    const RepoEntryFactory& make_entry = [](const RepoConfig& repo) {
      return make_repo_entry(repo);
    });

} // namespace brindle
