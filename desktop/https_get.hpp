#pragma once

#include "core/result.hpp"

#include <string>

namespace brindle::desktop {

struct HttpsGetOptions {
  std::string accept;
  std::string user_agent;
  // Trust only this certificate authority file instead of the system's; empty in the product.
  std::string ca_file;
};

struct HttpsResponse {
  long status = 0;
  std::string body; // raw bytes
};

// One GET over HTTPS only (redirects too, at most 10), proxies from the environment, no time-out.
// Any status is an answer; a transport failure is an Http error.
Result<HttpsResponse> https_get(const std::string& url, const HttpsGetOptions& options);

// "404 Not Found" for the common statuses, else the number alone.
std::string status_text(long status);

} // namespace brindle::desktop
