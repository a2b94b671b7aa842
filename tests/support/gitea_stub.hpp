#pragma once

#include "tests/support/child_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scratch.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The Gitea stand-in (tests/gitea_stub/server.py) run for one test, and the helpers to arrange its
// state through its control endpoints.
namespace brindle::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Plain HTTP/1.1 to 127.0.0.1:port, one request per connection.
HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                        const std::string& body = {},
                        const std::string& content_type = "application/json");

class GiteaStub {
public:
  // Starts the server with a data folder of its own; `user` is the signed-in user (the owner of
  // anonymous git-lfs locks). Throws when it does not come up.
  explicit GiteaStub(const std::string& user = "alice");
  GiteaStub(const GiteaStub&) = delete;
  GiteaStub& operator=(const GiteaStub&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  // http://127.0.0.1:PORT/owner/name.git
  std::string clone_url(const std::string& full_name) const;

  // A call to /_control + path; throws unless the answer has one of the expected statuses.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr,
                         std::vector<int> expected = {200, 201});

  struct RepoSeed {
    std::map<std::string, std::string> files; // path -> text
    std::vector<std::string> lfs;             // .gitattributes patterns tracked by LFS
    // Anonymous git and LFS requests are answered 401: clones need a user (clone_from_stub).
    bool private_repo;
  };
  // Creates owner/name on the server, committed with `seed` unless it is empty.
  void create_repo(const std::string& full_name, const RepoSeed& seed = {});
  // A lock held by `owner`, made behind git-lfs's back; yields the lock's JSON.
  nlohmann::json seed_lock(const std::string& full_name, const std::string& path,
                           const std::string& owner);
  // The locks the server holds for the repository, oldest first.
  nlohmann::json locks(const std::string& full_name);

  // The logged requests whose method is `method` and whose path matches the regular expression
  // `path`, oldest first.
  std::vector<nlohmann::json> requests(const std::string& method, const std::string& path);
  // How many of them the server is holding without an answer (a hang or hold fault).
  std::size_t held(const std::string& method, const std::string& path);
  // How many of them the server has answered.
  std::size_t answered(const std::string& method, const std::string& path);

private:
  TempDir data_;
  std::optional<ChildProcess> server_; // ended and reaped before its data folder goes
  int port_ = 0;
};

// Clones a stub repository over HTTP into `dest` (its parent made when missing) and installs the
// Git LFS hooks there, as a user's working copy would have them. Call use_isolated_git_home first.
// With `user`, the clone has a credential helper that names that user, so its git and git-lfs
// act as them wherever the stand-in asks for credentials (a private repository).
void clone_from_stub(const GiteaStub& stub, const std::string& full_name,
                     const std::filesystem::path& dest, const std::string& user = {});

} // namespace brindle::test
