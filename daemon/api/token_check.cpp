#include "daemon/api/token_check.hpp"

#include "daemon/api/responses.hpp"

#include <algorithm>

namespace brindle::daemon::api {

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

} // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool token_accepted(std::string_view path, const RequestHead& head, std::string_view api_token) {
  if (path == "/health")
    return true;
  if (path == "/events") {
    auto it = head.find(http::field::sec_websocket_protocol);
    if (it == head.end() || !visible_ascii_or_tab(it->value()))
      return false;
    std::string_view rest = it->value();
    bool found = false;
    // Every item is compared, so the time taken does not tell which item matched.
    for (;;) {
      auto comma = rest.find(',');
      found |= constant_time_equal(trim_blanks(rest.substr(0, comma)), api_token);
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
    return found;
  }
  auto it = head.find(http::field::authorization);
  if (it == head.end() || !visible_ascii_or_tab(it->value()))
    return false;
  std::string_view value = it->value();
  constexpr std::string_view scheme = "Bearer ";
  if (value.size() != scheme.size() + api_token.size())
    return false;
  return constant_time_equal(value.substr(0, scheme.size()), scheme) &
         constant_time_equal(value.substr(scheme.size()), api_token);
}

Response token_rejected(unsigned version) {
  return plain_text(http::status::unauthorized, "invalid or missing token", version);
}

} // namespace brindle::daemon::api
