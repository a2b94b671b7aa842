#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A tiny HTTP/1.1 server on 127.0.0.1 that answers every request with what the test's handler
// returns and records the requests, for tests that need exact control over status and body.
// One connection at a time; every answer closes its connection.
namespace brindle::test {

struct CannedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

struct CannedResponse {
  CannedResponse(int status_code = 200, std::string body_text = {},
                 std::vector<std::pair<std::string, std::string>> extra_headers = {},
                 std::chrono::milliseconds delay_before = {})
      : status(status_code), body(std::move(body_text)), headers(std::move(extra_headers)),
        delay(delay_before) {}
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay; // before the answer is written
};

class CannedHttpServer {
public:
  using Handler = std::function<CannedResponse(const CannedRequest&)>;

  explicit CannedHttpServer(Handler handler);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:PORT
  std::string base_url() const;
  std::vector<CannedRequest> requests() const;

private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<CannedRequest> requests_;
  std::thread thread_;
};

} // namespace brindle::test
