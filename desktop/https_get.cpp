/*
 * Fetches a URL over HTTPS with a blocking libcurl transfer and gathers the body in memory. Each
 * call uses a handle of its own; only the library's global set-up is shared, and it runs once. A
 * failed transfer comes back as a CoreError, while an HTTP error status is an ordinary response
 * that the caller must check, with status_text to word it.
 */
#include "desktop/https_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>

namespace brindle::desktop {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl may deliver the body in several pieces, so each is appended; returning any other count
  // than was handed over would abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

} // namespace

Result<HttpsResponse> https_get(const std::string& url, const HttpsGetOptions& options) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return CoreError::http("the HTTP client could not be set up");
  // libcurl keeps only a pointer to this list, so it must outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (!options.accept.empty())
    headers.reset(curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));

  HttpsResponse response;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https too: one that leads to plain http fails the request.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals, which are process-wide and unsuited to a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!options.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    // Clears the default certificate folder, so that it adds no authorities to those in ca_file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(c);
  // A 404 still gives CURLE_OK here, as CURLOPT_FAILONERROR is not set. The buffer starts empty,
  // so an empty one means libcurl left no detail and the generic text serves.
  if (rc != CURLE_OK)
    return CoreError::http(
        fmt::format("request to {} failed: {}", url, error[0] ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
  case 204:
    reason = "No Content";
    break;
  case 400:
    reason = "Bad Request";
    break;
  case 401:
    reason = "Unauthorized";
    break;
  case 403:
    reason = "Forbidden";
    break;
  case 404:
    reason = "Not Found";
    break;
  case 410:
    reason = "Gone";
    break;
  case 429:
    reason = "Too Many Requests";
    break;
  case 500:
    reason = "Internal Server Error";
    break;
  case 502:
    reason = "Bad Gateway";
    break;
  case 503:
    reason = "Service Unavailable";
    break;
  case 504:
    reason = "Gateway Timeout";
    break;
  default:
    break;
  }
  // A status without a reason above is given as its bare number: 404 yields "404 Not Found", 418
  // just "418".
  return reason ? fmt::format("{} {}", status, reason) : std::to_string(status);
}

} // namespace brindle::desktop
