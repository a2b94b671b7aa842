#pragma once

#include "core/http/form_encoding.hpp"
#include "core/limits.hpp"
#include "core/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct HttpRequest {
  std::string method = "GET"; // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers; // "Name: value"
  std::optional<std::string> body;  // sent with POST; curl labels it form-encoded by default
  // The largest answer body this request takes; a longer one fails the call as soon as it shows,
  // without reading the rest. Each use sets what its answers can reasonably need.
  std::size_t max_answer_bytes = 1024 * 1024;
  // Redirects to another scheme, host or port are refused instead of followed. For requests whose
  // body carries a secret meant for this server alone.
  bool same_origin_redirects_only = false;
  // Plain http is refused, for the address and for every redirect.
  bool https_only = false;
  // The answer's body is kept byte for byte instead of as text: for a download that is no text.
  bool raw_body = false;
  // Trust only the authorities in this file instead of the system's: for tests with an authority
  // of their own. Empty in the product.
  std::string ca_file;

  static HttpRequest get(std::string url);
  static HttpRequest post_form(std::string url, const FormPairs& pairs);
};

struct HttpResponse {
  std::uint16_t status = 0;
  // The whole body as text, invalid UTF-8 sequences replaced by U+FFFD; byte for byte when the
  // request asked for its raw body.
  std::string body;
  // The Content-Type header's value, empty without one.
  std::string content_type;
  // The address that gave this answer: the request's, or where its redirects led.
  std::string url;
};

// The HTTPS client of the service and of the desktop's updater, on libcurl: no retries, no user
// agent unless a request's headers name one, proxies from the usual environment variables in
// either case, certificates checked against the system's authorities, redirects followed (at most
// 10; an Authorization header is not carried to another host). Every wait on the server is bounded:
// establishing a connection (name, TCP, TLS, proxy) by `server_connect`, and any silence once
// connected, no byte received or sent, by `server_stall`; a whole transfer that keeps moving may
// take as long as it takes. Safe to share between threads; connections are kept for reuse.
class HttpClient {
public:
  // libcurl and its TLS library are set up by the first request, not here: a service that never
  // talks to the server does not carry their start-up in memory.
  explicit HttpClient(const Limits& limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the whole answer has been read. Any status counts as an answer; a transport
  // failure (connection, name resolution, TLS, too many redirects, a refused redirect, unusable
  // URL), a limit reached, or a failure while reading the body is an Http error. When
  // `cancelled` is given and becomes true, the transfer stops soon after with an Http error.
  // Throws std::runtime_error when libcurl cannot be set up at all, a broken invariant.
  Result<HttpResponse> send(const HttpRequest& request,
                            const std::atomic<bool>* cancelled = nullptr);

private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  Limits::Millis connect_limit_;
  Limits::Millis stall_limit_;
};

} // namespace brindle
