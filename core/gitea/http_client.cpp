/*
 * Performs a blocking HTTP request through a libcurl easy handle. send() borrows a handle from the
 * mutex-guarded Pool, sets its options anew, runs the transfer while the body gathers in a local
 * string, and turns a curl failure into an http error; the handle goes back on each way out. An
 * HTTP status such as 404 is no failure here but a normal response for the caller to judge.
 * Concurrent calls each work on a handle of their own.
 */
#include "core/gitea/http_client.hpp"

#include "core/util/text.hpp"

#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <strings.h>

namespace brindle {
namespace {

// The static local makes the first caller run curl's global set-up while other threads wait; the
// result is kept, so after a failure later calls throw again without another try.
void init_curl_once() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok)
    throw std::runtime_error("the HTTP client could not be initialised");
}

// Returning the full byte count tells curl the chunk was taken; another number would end the
// transfer with a write error. curl may call this many times for one body.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which send() words as a
// cancelled request.
int check_cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancelled = static_cast<const std::atomic<bool>*>(flag);
  return cancelled && cancelled->load() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl reads only the lower-case http_proxy (the upper-case one is ignored because CGI
// programs get request headers as HTTP_* variables). The service is no CGI program, so the
// upper-case form counts as well.
const char* upper_case_http_proxy(const std::string& url) {
  // An "https:" URL fails this comparison at the fifth character and is left to curl's own proxy
  // lookup.
  if (url.size() < 5 || strncasecmp(url.c_str(), "http:", 5) != 0)
    return nullptr;
  if (const char* lower = std::getenv("http_proxy"); lower && *lower)
    return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper && *upper ? upper : nullptr;
}

} // namespace

// Idle easy handles; each keeps its own connection cache, so a handle taken from here reuses the
// connections of earlier requests. A handle is used by one thread at a time.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        // Wipes the options of the previous request, some of which point at locals of a send()
        // that has returned; open connections survive the reset.
        curl_easy_reset(handle);
        return handle;
      }
    }
    init_curl_once();
    CURL* handle = curl_easy_init();
    if (!handle)
      throw std::runtime_error("the HTTP client could not be initialised");
    return handle;
  }
  void give_back(CURL* handle) {
    std::lock_guard lock(mutex);
    idle.push_back(handle);
  }
  ~Pool() {
    for (CURL* handle : idle)
      curl_easy_cleanup(handle);
  }
};

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::post_form(std::string url, const FormPairs& pairs) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = form_urlencode_pairs(pairs);
  return request;
}

HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request,
                                      const std::atomic<bool>* cancelled) {
  CURL* curl = pool_->take();
  // Declared before the header list and so destroyed after it; it also returns the handle when
  // something below throws.
  struct Return {
    Pool& pool;
    CURL* handle;
    ~Return() { pool.give_back(handle); }
  } give_back{*pool_, curl};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown)
      throw std::bad_alloc();
    (void)headers.release();
    // The append returns the head of the list, the same pointer as before unless the list was
    // empty; without the release above, reset() would free the list just extended.
    headers.reset(grown);
  };
  for (const auto& line : request.headers)
    add_header(line);
  // No "Expect: 100-continue" round trip before larger bodies.
  add_header("Expect:");

  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string raw_body;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &raw_body);
  if (const char* proxy = upper_case_http_proxy(request.url))
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
  if (cancelled) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancelled);
  }
  // curl reads the body during the transfer, from this very memory.
  static const std::string no_body;
  const std::string& body = request.body ? *request.body : no_body;
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size lets a body with zero bytes in it go out whole; curl would otherwise
    // measure it with strlen().
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK)
      detail = "request cancelled";
    return CoreError::http(fmt::format("request to {} failed: {}", request.url, detail));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<std::uint16_t>(status), sanitize_utf8(raw_body)};
}

} // namespace brindle
