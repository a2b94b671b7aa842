#pragma once

#include "core/auth/token_store.hpp"
#include "core/gitea/gitea_backend.hpp"
#include "core/http/http_client.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brindle {

// The Gitea REST API (v1) with the user's OAuth access token, asked of the token source before
// every request, over the service's shared HTTP client (and its limits).
//
// A 401 is answered by one refresh (TokenSource::token_after_rejection) and one more try with the
// fresh token. Answers: 401/403 -> Auth with the body; another status outside 2xx -> GiteaApi
// {status, body}; transport failure, a limit reached or an answer larger than the call takes ->
// Http; a 2xx body that is not the expected JSON -> Json (naming the URL and the status when it
// is no JSON at all). Bodies in errors are cut to error_text_limit. A failing token source ends
// the call with its error before anything (more) is sent.
class GiteaClient : public GiteaBackend {
public:
  // The most each call takes of an answer: a user or a pull request is a few KiB (a pull
  // request's description may be long), a page of 100 repositories a few hundred.
  static constexpr std::size_t max_user_bytes = 1024 * 1024;
  static constexpr std::size_t max_pull_request_bytes = 4 * 1024 * 1024;
  static constexpr std::size_t max_repo_page_bytes = 8 * 1024 * 1024;
  // Open pull requests are read a page at a time, up to this many pages: a server that keeps
  // answering full pages cannot keep the caller for ever.
  static constexpr std::size_t pull_page_size = 50;
  static constexpr std::size_t max_pull_pages = 100;
  static constexpr std::size_t max_pull_page_bytes = 16 * 1024 * 1024;

  // `server_url` loses its trailing "/" and is otherwise taken as it is.
  GiteaClient(std::string_view server_url, std::shared_ptr<TokenSource> tokens,
              std::shared_ptr<HttpClient> http);

  const std::string& base_url() const { return base_url_; }

  Result<GiteaUser> current_user() override;
  Result<std::vector<RepoInfo>> list_repos() override;
  Result<PullRequest> create_pull_request(const std::string& owner, const std::string& repo,
                                          const std::string& head, const std::string& base,
                                          const std::string& title,
                                          const std::string& body) override;
  Result<PullRequest> get_pull_request(const std::string& owner, const std::string& repo,
                                       std::uint64_t number) override;
  Result<std::optional<bool>> repo_exists(const std::string& owner,
                                          const std::string& repo) override;
  Result<std::optional<PullRequest>> find_open_pull_request(const std::string& owner,
                                                            const std::string& repo,
                                                            const std::string& head,
                                                            const std::string& base) override;

private:
  // The answer, taken up to `max_answer_bytes`, read as a T once the status is 2xx.
  template <class T> Result<T> send(HttpRequest request, std::size_t max_answer_bytes);
  Result<HttpResponse> send_with_token(HttpRequest request, const std::string& token);

  std::string base_url_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<HttpClient> http_;
};

std::shared_ptr<GiteaClient> new_gitea_client(std::string_view server_url,
                                              std::shared_ptr<TokenSource> tokens,
                                              std::shared_ptr<HttpClient> http);

} // namespace brindle
