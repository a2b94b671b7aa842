#pragma once

#include "core/model/records.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct GiteaUser {
  std::string login;
  std::int64_t id = 0;
  bool is_admin = false;
  friend bool operator==(const GiteaUser&, const GiteaUser&) = default;
};

struct PullRequest {
  std::uint64_t number = 0;
  std::string state;
  bool merged = false;
  std::string html_url;
  std::string title;
  // When it was merged, by the server's clock (as Gitea wrote it), so it compares with the
  // `locked_at` of the server's locks.
  std::optional<std::string> merged_at;
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

// The Gitea server as the engine uses it; calls block until the server has answered.
class GiteaBackend {
public:
  virtual ~GiteaBackend() = default;
  // Whether the server has the repository: false only when it answered that it has none (404);
  // an error when it could not tell. A backend that cannot ask answers nullopt.
  virtual Result<std::optional<bool>> repo_exists(const std::string& owner,
                                                  const std::string& repo) {
    (void)owner;
    (void)repo;
    return std::optional<bool>{};
  }
  virtual Result<GiteaUser> current_user() = 0;
  // One page of at most 100 repositories of the signed-in user.
  virtual Result<std::vector<RepoInfo>> list_repos() = 0;
  virtual Result<PullRequest> create_pull_request(const std::string& owner, const std::string& repo,
                                                  const std::string& head, const std::string& base,
                                                  const std::string& title,
                                                  const std::string& body) = 0;
  virtual Result<PullRequest> get_pull_request(const std::string& owner, const std::string& repo,
                                               std::uint64_t number) = 0;
  // The open pull request of the repository from its own branch `head` into `base`, if there is
  // one (Gitea keeps at most one): what a creation refused as a duplicate is about.
  virtual Result<std::optional<PullRequest>> find_open_pull_request(const std::string& owner,
                                                                    const std::string& repo,
                                                                    const std::string& head,
                                                                    const std::string& base) = 0;
};

} // namespace brindle
