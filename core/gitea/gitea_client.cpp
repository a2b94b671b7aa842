/*
 * Talks to Gitea's REST API under /api/v1 and turns its JSON answers into the records the engine
 * uses. Each API call builds a request and hands it to `send`, which gets a token, sends, tries
 * once more with a fresh token after a 401, sorts refusals into auth and API errors, and decodes
 * the body by the `json_record` descriptions. The calls therefore see a decoded value or an error,
 * not a raw response. They share the base URL, the token source and the HTTP client.
 */
#include "core/gitea/gitea_client.hpp"

#include "core/http/form_encoding.hpp"
#include "core/http/json_answer.hpp"
#include "core/http/web_url.hpp"
#include "core/model/records_json.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>

namespace brindle {

constexpr auto json_record(json::For<GiteaUser>) {
  return json::record("GiteaUser", json::required("login", &GiteaUser::login),
                      json::defaulted("id", &GiteaUser::id),
                      json::defaulted("is_admin", &GiteaUser::is_admin));
}

constexpr auto json_record(json::For<PullRequest>) {
  return json::record("PullRequest", json::required("number", &PullRequest::number),
                      json::defaulted("state", &PullRequest::state),
                      json::defaulted("merged", &PullRequest::merged),
                      json::defaulted("html_url", &PullRequest::html_url),
                      json::defaulted("title", &PullRequest::title),
                      json::defaulted("merged_at", &PullRequest::merged_at));
}

// One side of a listed pull request: a branch, and the repository it lives in.
struct PullSide {
  std::string ref;
  std::int64_t repo_id = 0;
};

constexpr auto json_record(json::For<PullSide>) {
  return json::record("PullSide", json::defaulted("ref", &PullSide::ref),
                      json::defaulted("repo_id", &PullSide::repo_id));
}

// A pull request as a listing gives it, with the branches it joins.
struct ListedPull {
  std::uint64_t number = 0;
  std::string state;
  bool merged = false;
  std::string html_url;
  std::string title;
  PullSide head;
  PullSide base;
};

// The listing record has no `merged_at`, so a pull request found through it carries none;
// get_pull_request reads that field.
constexpr auto json_record(json::For<ListedPull>) {
  return json::record(
      "ListedPull", json::required("number", &ListedPull::number),
      json::defaulted("state", &ListedPull::state), json::defaulted("merged", &ListedPull::merged),
      json::defaulted("html_url", &ListedPull::html_url),
      json::defaulted("title", &ListedPull::title), json::defaulted("head", &ListedPull::head),
      json::defaulted("base", &ListedPull::base));
}

namespace {

// "/repos/{owner}/{repo}/pulls": every name is one path segment, whatever it contains.
std::string pulls_path(std::string_view owner, std::string_view repo) {
  return fmt::format("/repos/{}/{}/pulls", encode_path_segment(owner), encode_path_segment(repo));
}

// Control characters are refused because a line break in the token would end the header and begin
// another. The cast matters where char is signed: byte 0xC3 would otherwise be negative, count as
// below 0x20 and be refused.
bool usable_in_header(std::string_view value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return false;
  return true;
}

} // namespace

GiteaClient::GiteaClient(std::string_view server_url, std::shared_ptr<TokenSource> tokens,
                         std::shared_ptr<HttpClient> http)
    : base_url_(without_trailing_slashes(server_url)), tokens_(std::move(tokens)),
      http_(std::move(http)) {}

// Takes the request by value, so the Authorization header lands on a copy. The caller's request
// stays without one, and a second try carries the new token alone instead of both.
Result<HttpResponse> GiteaClient::send_with_token(HttpRequest request, const std::string& token) {
  if (!usable_in_header(token))
    return CoreError::http("the access token cannot be sent in a header");
  request.headers.push_back("Authorization: Bearer " + token);
  return http_->send(request);
}

template <class T> Result<T> GiteaClient::send(HttpRequest request, std::size_t max_answer_bytes) {
  request.max_answer_bytes = max_answer_bytes;
  auto token = tokens_->access_token();
  if (!token)
    return std::move(token).error();
  auto response = send_with_token(request, *token);
  if (!response)
    return std::move(response).error();
  // The server refused a token that has time left here (revoked, or a clock ahead of ours): one
  // fresh token and one more try, rather than failing every call until the local expiry. A 401
  // means nothing was done, so a creation is safe to send again.
  if (response->status == 401) {
    auto fresh = tokens_->token_after_rejection(*token);
    if (!fresh)
      return std::move(fresh).error();
    // A source that hands back the same token gets no second request: the first 401 falls through
    // to the auth error below. So does a 401 to the second try, which keeps a call to two requests
    // at most.
    if (*fresh != *token) {
      response = send_with_token(request, *fresh);
      if (!response)
        return std::move(response).error();
    }
  }
  // A 403 gives the same kind of error but asks for no new token, since the retry above is for 401
  // alone.
  if (response->status == 401 || response->status == 403)
    return CoreError::auth(cut_text(response->body, error_text_limit));
  // The status travels in the error because repo_exists tells a 404 from other failures by it. A
  // redirect code such as 302 counts as a failure here too.
  if (response->status < 200 || response->status > 299)
    return CoreError::gitea_api(response->status, cut_text(response->body, error_text_limit));
  return read_json_answer<T>(request.url, *response);
}

Result<GiteaUser> GiteaClient::current_user() {
  return send<GiteaUser>(HttpRequest::get(base_url_ + "/api/v1/user"), max_user_bytes);
}

Result<std::vector<RepoInfo>> GiteaClient::list_repos() {
  return send<std::vector<RepoInfo>>(HttpRequest::get(base_url_ + "/api/v1/user/repos?limit=100"),
                                     max_repo_page_bytes);
}

Result<PullRequest>
GiteaClient::create_pull_request(const std::string& owner, const std::string& repo,
                                 const std::string& head, const std::string& base,
                                 const std::string& title, const std::string& body) {
  OrderedJson creation = OrderedJson::object();
  creation["base"] = base;
  creation["body"] = body;
  creation["head"] = head;
  creation["title"] = title;
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/api/v1" + pulls_path(owner, repo);
  request.headers = {"Content-Type: application/json"};
  request.body = dump_json(creation);
  return send<PullRequest>(std::move(request), max_pull_request_bytes);
}

Result<PullRequest> GiteaClient::get_pull_request(const std::string& owner, const std::string& repo,
                                                  std::uint64_t number) {
  return send<PullRequest>(
      HttpRequest::get(fmt::format("{}/api/v1{}/{}", base_url_, pulls_path(owner, repo), number)),
      max_pull_request_bytes);
}

Result<std::optional<bool>> GiteaClient::repo_exists(const std::string& owner,
                                                     const std::string& repo) {
  // The record is decoded although only its presence counts, so a 2xx answer that fails to decode
  // is an error rather than a yes.
  auto found = send<RepoInfo>(
      HttpRequest::get(fmt::format("{}/api/v1/repos/{}/{}", base_url_, encode_path_segment(owner),
                                   encode_path_segment(repo))),
      max_user_bytes);
  if (found)
    return std::optional<bool>(true);
  // Only a 404 means no. A 403 arrives as an auth error and, like a 500, is passed on, leaving the
  // question open.
  if (found.error().kind() == CoreError::Kind::GiteaApi && found.error().status() == 404)
    return std::optional<bool>(false);
  return std::move(found).error();
}

Result<std::optional<PullRequest>> GiteaClient::find_open_pull_request(const std::string& owner,
                                                                       const std::string& repo,
                                                                       const std::string& head,
                                                                       const std::string& base) {
  // Gitea lists the newest first and caps a page at its own size: read on until a page comes
  // back empty.
  for (std::size_t page = 1; page <= max_pull_pages; ++page) {
    auto listed = send<std::vector<ListedPull>>(
        HttpRequest::get(fmt::format("{}/api/v1{}?state=open&page={}&limit={}", base_url_,
                                     pulls_path(owner, repo), page, pull_page_size)),
        max_pull_page_bytes);
    // A failed page ends the search with its error: answering "none" after an incomplete look
    // could hide an open pull request.
    if (!listed)
      return std::move(listed).error();
    if (listed->empty())
      break;
    // With head "task" in repository 9 and base "main" in repository 5, the names may match but
    // the ids differ, so the entry is skipped and the scan goes on.
    for (auto& pull : *listed)
      // A pull request from a fork may have a branch of the same name: only the repository's own
      // branch is the task's.
      if (pull.state == "open" && !pull.merged && pull.head.ref == head && pull.base.ref == base &&
          pull.head.repo_id == pull.base.repo_id)
        return PullRequest{pull.number,           std::move(pull.state),
                           pull.merged,           std::move(pull.html_url),
                           std::move(pull.title), std::nullopt};
  }
  // Finding none is a success holding an empty optional, which callers can tell from the errors
  // returned above.
  return std::optional<PullRequest>{};
}

std::shared_ptr<GiteaClient> new_gitea_client(std::string_view server_url,
                                              std::shared_ptr<TokenSource> tokens,
                                              std::shared_ptr<HttpClient> http) {
  return std::make_shared<GiteaClient>(server_url, std::move(tokens), std::move(http));
}

} // namespace brindle
