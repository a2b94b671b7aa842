#pragma once

#include "core/util/text.hpp"
#include "core/util/uuid.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The records the local API answers with and the change events. Their JSON forms live beside them
// in records_json.hpp; field order is key order.
namespace brindle {

// Gitea user names are unique without regard to case ("Ann" and "ann" are one account) and are
// ASCII, so a lock's owner is compared with the configured user this way wherever it is compared.
inline bool same_user(std::string_view a, std::string_view b) {
  return equal_ignoring_ascii_case(a, b);
}

struct Lock {
  std::string id;
  std::string path;
  std::string owner;
  std::optional<std::string> locked_at; // as git-lfs printed it, never parsed
  friend bool operator==(const Lock&, const Lock&) = default;
};

struct RepoPermissions {
  bool admin = false;
  bool push = false;
  bool pull = false;
  friend bool operator==(const RepoPermissions&, const RepoPermissions&) = default;
};

struct RepoInfo {
  std::string full_name;
  RepoPermissions permissions;
  friend bool operator==(const RepoInfo&, const RepoInfo&) = default;
};

struct TreeEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// The working copy's origin names another repository (or another server) than the project's.
struct OriginMismatch {
  std::string origin;   // as git has it, without user name or password; "" when there is none
  std::string expected; // "{server_url}/{owner}/{name}"
  friend bool operator==(const OriginMismatch&, const OriginMismatch&) = default;
};

// Git-lfs in the copy would take its locks at another endpoint than the project's repository's
// (lfs.url in the copy's configuration, a committed .lfsconfig): nobody working on the project
// would see them.
struct LfsEndpointMismatch {
  std::string endpoint; // as git-lfs uses it, without user name or password
  std::string expected; // "{server_url}/{owner}/{name}.git/info/lfs"
  friend bool operator==(const LfsEndpointMismatch&, const LfsEndpointMismatch&) = default;
};

// Git LFS is not set up in the copy, and these changed paths are ones it should store.
struct LfsNotSetUp {
  std::vector<std::string> paths;
  friend bool operator==(const LfsNotSetUp&, const LfsNotSetUp&) = default;
};

// The server no longer has the project's base branch.
struct BaseMissing {
  std::string branch;
  // The branch the server names as its default, as the last contact with it said.
  std::optional<std::string> server_default_branch;
  friend bool operator==(const BaseMissing&, const BaseMissing&) = default;
};

// A git operation stopped half way in the copy, or paths whose conflicts are not resolved yet:
// until it is finished or aborted nothing can be checked in or started there.
struct Unfinished {
  std::string operation;               // "merge", "rebase", "am", "cherry-pick", "revert"; "": none
  std::vector<std::string> conflicted; // each path once, in git's order
  friend bool operator==(const Unfinished&, const Unfinished&) = default;
};

// The last contact with the server for the repository could not reach it.
struct ServerUnreachable {
  std::string server; // without credentials
  std::string detail; // git's own words
  friend bool operator==(const ServerUnreachable&, const ServerUnreachable&) = default;
};

struct RepoHealth {
  std::string branch;
  bool clean = true;
  std::vector<std::string> changed;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  // What stops work in the copy; none while all is well.
  std::optional<OriginMismatch> origin_mismatch;
  std::optional<LfsNotSetUp> lfs_not_set_up;
  std::optional<BaseMissing> base_missing;
  std::optional<Unfinished> unfinished;
  std::optional<LfsEndpointMismatch> lfs_endpoint_mismatch;
  std::optional<ServerUnreachable> server_unreachable;
  // The server answered that it has no such repository; the working copy's folder is gone. In
  // the JSON only when true.
  bool remote_missing = false;
  bool folder_missing = false;
  friend bool operator==(const RepoHealth&, const RepoHealth&) = default;
};

struct Conflict {
  std::string path;
  std::string owner;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct CheckoutResult {
  std::vector<std::string> locked;
  std::vector<Conflict> conflicts;
  friend bool operator==(const CheckoutResult&, const CheckoutResult&) = default;
};

namespace event {
struct LockAcquired {
  std::string repo, path, owner;
  friend bool operator==(const LockAcquired&, const LockAcquired&) = default;
};
struct LockReleased {
  std::string repo, path, owner;
  friend bool operator==(const LockReleased&, const LockReleased&) = default;
};
struct PrMerged {
  std::string repo;
  Uuid task_id;
  std::uint64_t pr_number = 0;
  friend bool operator==(const PrMerged&, const PrMerged&) = default;
};
// A pull request merged without the commit its task last pushed: the task keeps its locks.
struct WorkNotMerged {
  std::string repo;
  Uuid task_id;
  std::uint64_t pr_number = 0;
  std::string commit;
  friend bool operator==(const WorkNotMerged&, const WorkNotMerged&) = default;
};
struct TaskUpdated {
  Uuid task_id;
  friend bool operator==(const TaskUpdated&, const TaskUpdated&) = default;
};
} // namespace event

using Event = std::variant<event::LockAcquired, event::LockReleased, event::PrMerged,
                           event::TaskUpdated, event::WorkNotMerged>;

} // namespace brindle
