#pragma once

#include "core/auth/token_store.hpp"
#include "core/gitea/gitea_backend.hpp"
#include "core/gitea/http_client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace brindle {

// The Gitea REST API (v1) with the user's OAuth access token, asked of the token source before
// every request. Each client has an HTTP client of its own.
//
// Answers: 401/403 -> Auth with the body; another status outside 2xx -> GiteaApi {status, body};
// transport failure -> Http; a 2xx body that is not the expected JSON -> Json. A failing token
// source ends the call with its error before anything is sent.
class GiteaClient : public GiteaBackend {
public:
  // `server_url` loses its trailing "/" and is otherwise taken as it is.
  GiteaClient(std::string_view server_url, std::shared_ptr<TokenSource> tokens);

  const std::string& base_url() const { return base_url_; }

  Result<GiteaUser> current_user() override;
  Result<std::vector<RepoInfo>> list_repos() override;
  Result<PullRequest> create_pull_request(const std::string& owner, const std::string& repo,
                                          const std::string& head, const std::string& base,
                                          const std::string& title,
                                          const std::string& body) override;
  Result<PullRequest> get_pull_request(const std::string& owner, const std::string& repo,
                                       std::uint64_t number) override;

private:
  // The answer's body once the status is 2xx.
  Result<std::string> send(HttpRequest request);

  std::string base_url_;
  std::shared_ptr<TokenSource> tokens_;
  std::unique_ptr<HttpClient> http_;
};

std::shared_ptr<GiteaClient> new_gitea_client(std::string_view server_url,
                                              std::shared_ptr<TokenSource> tokens);

} // namespace brindle
