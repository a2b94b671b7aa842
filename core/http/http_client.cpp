/*
 * Runs blocking HTTP requests over pooled libcurl handles, with limits on connecting, on silence
 * and on the size of the answer. During a transfer curl calls on_connected, on_header, on_body and
 * on_progress, which share one Transfer; a callback that has to end the transfer writes the reason
 * into Transfer::stop before it makes curl fail. send() reads that reason ahead of curl's own code
 * to word the error. Requests bound to their origin go round a loop in send(), one transfer per
 * redirect, while the others let curl follow.
 */
#include "core/http/http_client.hpp"

#include "core/util/text.hpp"

#include <chrono>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <strings.h>

#ifdef __linux__
// The kernel's own tcp_info: glibc's lacks the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace brindle {
namespace {

using Clock = std::chrono::steady_clock;

// All header lines of one answer together; curl bounds each line on its own.
constexpr std::size_t max_header_bytes = 256 * 1024;
constexpr long max_redirects = 10;

void init_curl_once() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok)
    throw std::runtime_error("the HTTP client could not be initialised");
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl reads only the lower-case http_proxy (the upper-case one is ignored because CGI
// programs get request headers as HTTP_* variables). The service is no CGI program, so the
// upper-case form counts as well.
const char* upper_case_http_proxy(const std::string& url) {
  if (url.size() < 5 || strncasecmp(url.c_str(), "http:", 5) != 0)
    return nullptr;
  if (const char* lower = std::getenv("http_proxy"); lower && *lower)
    return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper && *upper ? upper : nullptr;
}

// Bytes that crossed the connection's socket either way, where the system tells: what arrived
// before curl passes it on (a header trickling in) and what the server acknowledged of ours.
std::uint64_t socket_bytes(CURL* curl) {
#ifdef __linux__
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
    return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    return 0;
  // The 0 returned on failure just leaves on_progress with curl's own counters.
  return info.tcpi_bytes_received + info.tcpi_bytes_acked;
#else
  (void)curl;
  return 0;
#endif
}

// The value of a "Content-Length:" header line.
std::optional<std::uint64_t> content_length(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0)
    return std::nullopt;
  return parse_decimal<std::uint64_t>(trim(line.substr(name.size())));
}

// One transfer as curl's callbacks see it.
struct Transfer {
  CURL* curl = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  std::size_t max_body = 0;
  Limits::Millis stall_limit{};

  enum class Stop { None, Cancelled, Stalled, TooLarge, HeaderTooLarge };
  Stop stop = Stop::None;
  std::string body;
  std::size_t header_bytes = 0;
  // The stall limit counts from the moment a connection is ready; before that the connect
  // limit applies.
  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  std::uint64_t progress_seen = 0;

  // Runs before each transfer in send()'s loop. last_activity may stay old, since on_progress
  // ignores it until on_connected sets it anew, and progress_seen may too, since only a difference
  // from it counts.
  void start_attempt() {
    stop = Stop::None;
    body.clear();
    header_bytes = 0;
    connected = false;
  }
};

// curl calls this when the connection is ready, new or reused and with TLS set up, just before the
// request goes out, so time spent on connecting does not count as a stall.
int on_connected(void* data, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(data);
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto& t = *static_cast<Transfer*>(out);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  t.last_activity = Clock::now();
  // A status line starts another answer: an interim one, or the next after a redirect.
  if (line.starts_with("HTTP/")) {
    t.header_bytes = 0;
    t.body.clear();
  }
  t.header_bytes += n;
  if (t.header_bytes > max_header_bytes) {
    t.stop = Transfer::Stop::HeaderTooLarge;
    return 0;
  }
  // An announced size above the limit ends the transfer before its body is taken: with a limit of
  // 1000, "Content-Length: 1001" is refused and 1000 passes. Checking before reserve() also keeps
  // the server's number from claiming more memory than the limit. An answer without this header is
  // bounded by on_body alone.
  if (auto length = content_length(line)) {
    if (*length > t.max_body) {
      t.stop = Transfer::Stop::TooLarge;
      return 0;
    }
    t.body.reserve(static_cast<std::size_t>(*length));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& t = *static_cast<Transfer*>(out);
  const std::size_t n = size * count;
  // The body never exceeds max_body, so the subtraction cannot wrap, as a sum with n could. With a
  // limit of 1000 and 900 bytes held, a chunk of 100 fits and one of 101 is refused whole.
  if (n > t.max_body - t.body.size()) {
    t.stop = Transfer::Stop::TooLarge;
    return 0;
  }
  t.body.append(data, n);
  t.last_activity = Clock::now();
  return n;
}

int on_progress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& t = *static_cast<Transfer*>(data);
  // curl calls this often during a transfer and roughly once a second when nothing moves, so
  // cancelling and stalls are noticed with about that delay. Cancelling is checked first and so
  // works while connecting too.
  if (t.cancelled && t.cancelled->load()) {
    t.stop = Transfer::Stop::Cancelled;
    return 1;
  }
  if (!t.connected)
    return 0;
  auto progress = static_cast<std::uint64_t>(received) + static_cast<std::uint64_t>(sent) +
                  socket_bytes(t.curl);
  // A drop counts as activity just as growth does: the counters can start low again on another
  // connection, say 300 after 5000, and "greater than" would take that for silence.
  if (progress != t.progress_seen) {
    t.progress_seen = progress;
    t.last_activity = Clock::now();
    return 0;
  }
  if (Clock::now() - t.last_activity >= t.stall_limit) {
    t.stop = Transfer::Stop::Stalled;
    return 1;
  }
  return 0;
}

// Scheme, host and port decide whether two URLs belong to the same server; path, query and user
// name play no part. Scheme and host ignore case, while the port is compared as text.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& other) const {
    return strcasecmp(scheme.c_str(), other.scheme.c_str()) == 0 &&
           strcasecmp(host.c_str(), other.host.c_str()) == 0 && port == other.port;
  }
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

// CURLU_DEFAULT_PORT fills in a port the URL leaves out, so an https URL without a port equals one
// with ":443" on the same host. A URL that curl cannot parse, or that lacks a scheme, gives
// nullopt, which send() answers by refusing the redirect.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, CURLU_DEFAULT_PORT) != CURLUE_OK)
      return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  auto port = part(CURLUPART_PORT);
  if (!scheme || !host || !port)
    return std::nullopt;
  return Origin{*scheme, *host, *port};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
        // Options of the last request point at locals of a send() that has ended, such as its
        // Transfer, so they must go before the handle is used again; live connections stay.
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
  // Closes only the handles that are back in the list, so no send() may still be running when the
  // client is destroyed.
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

HttpClient::HttpClient(const Limits& limits)
    : pool_(std::make_unique<Pool>()), connect_limit_(limits.server_connect),
      stall_limit_(limits.server_stall) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request,
                                      const std::atomic<bool>* cancelled) {
  CURL* curl = pool_->take();
  // Hands the handle back on each return and throw below. Being declared first, it is destroyed
  // last, after the header list and the Transfer the handle points to, so no other thread gets the
  // handle while those are in use.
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
    headers.reset(grown);
  };
  for (const auto& line : request.headers)
    add_header(line);
  // No "Expect: 100-continue" round trip before larger bodies.
  add_header("Expect:");

  Transfer transfer;
  transfer.curl = curl;
  transfer.cancelled = cancelled;
  transfer.max_body = request.max_answer_bytes;
  transfer.stall_limit = stall_limit_;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Requests bound to their origin follow redirects here, where each target can be checked.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.same_origin_redirects_only ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    // Clears curl's default certificate directory, so that it does not add to what ca_file holds;
    // the reset in take() restores the default for the next request.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit_.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (const char* proxy = upper_case_http_proxy(request.url))
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  auto failed = [&](std::string_view detail) {
    return CoreError::http(fmt::format("request to {} failed: {}", request.url, detail));
  };
  // curl reads the body during the transfer, from this very memory.
  static const std::string no_body;
  const std::string& body = request.body ? *request.body : no_body;
  bool post = request.method == "POST";
  std::string url = request.url;
  // Each round is one transfer. Without same_origin_redirects_only the first round returns, as
  // curl has followed the redirects itself and location stays null.
  for (long redirects = 0;; ++redirects) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (post) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    } else {
      // Needed after a POST was redirected with 301, 302 or 303: the handle would otherwise still
      // be set to POST.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    transfer.start_attempt();
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      // A callback that stops the transfer shows up in curl's code as a bare write error or
      // callback abort, so the recorded reason is read first.
      switch (transfer.stop) {
      case Transfer::Stop::Cancelled:
        return failed("request cancelled");
      case Transfer::Stop::Stalled:
        return failed(fmt::format("the server did not answer in time (nothing received or sent "
                                  "for {})",
                                  seconds_text(stall_limit_)));
      case Transfer::Stop::TooLarge:
        return failed(fmt::format("the answer is larger than {}, the most this request takes",
                                  byte_size_text(request.max_answer_bytes)));
      case Transfer::Stop::HeaderTooLarge:
        return failed(
            fmt::format("the answer's header is larger than {}", byte_size_text(max_header_bytes)));
      case Transfer::Stop::None:
        break;
      }
      // No whole-transfer time-out is set, so a time-out can only be the connect limit.
      if (code == CURLE_OPERATION_TIMEDOUT)
        return failed(fmt::format("the server did not answer in time (no connection within {})",
                                  seconds_text(connect_limit_)));
      return failed(error_buffer[0] ? error_buffer : curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (request.same_origin_redirects_only && is_redirect(status))
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // No location means a final answer: another status, a redirect without a Location header, or
    // redirects left to curl. Statuses of 400 and above come back as answers too, not as errors.
    if (location == nullptr) {
      HttpResponse response;
      response.status = static_cast<std::uint16_t>(status);
      response.body =
          request.raw_body ? std::move(transfer.body) : make_valid_utf8(std::move(transfer.body));
      const char* content_type = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        response.content_type = content_type;
      const char* answered_by = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &answered_by) == CURLE_OK && answered_by)
        response.url = answered_by;
      else
        response.url = url;
      return response;
    }

    // curl has already resolved a relative Location against the current URL, so both sides are
    // absolute. Each hop is compared with the one before it, and as they must be equal, the chain
    // stays at the first origin.
    auto here = origin_of(url);
    auto there = origin_of(location);
    if (!here || !there || !(*here == *there))
      return failed(fmt::format("refused to follow a redirect to another server ({})",
                                there ? there->text() : "an unusable address"));
    // Round 0 is the first request, so up to 10 redirects are followed in 11 transfers; an
    // eleventh redirect fails here.
    if (redirects == max_redirects)
      return failed(fmt::format("Maximum ({}) redirects followed", max_redirects));
    // As curl does when it follows by itself: the body goes again only with 307 and 308.
    if (status == 301 || status == 302 || status == 303)
      post = false;
    // Copied now because curl owns the string and may free it at the next transfer.
    url = location;
  }
}

} // namespace brindle
