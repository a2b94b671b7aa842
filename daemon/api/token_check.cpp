/*
 * Decides by path whether a request carries the API token, and builds the refusal.
 * `token_accepted` picks the header to read and leaves the matching to `constant_time_equal`.
 */
#include "daemon/api/token_check.hpp"

#include "core/util/text.hpp"
#include "daemon/api/responses.hpp"
#include "daemon/api/websocket_handshake.hpp"

namespace brindle::daemon::api {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  // Gathers the differing bits of all bytes instead of stopping at the first: 'a' against 'c'
  // leaves 0x02 set to the end. Volatile keeps the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool token_accepted(std::string_view path, const RequestHead& head, std::string_view api_token) {
  if (path == "/health")
    return true;
  if (path == "/events") {
    auto items = offered_protocols(head);
    bool found = false;
    // Every item is compared, so the time taken does not tell which item matched.
    if (items)
      for (auto item : *items)
        found |= constant_time_equal(item, api_token);
    return found;
  }
  auto it = head.find(http::field::authorization);
  if (it == head.end() || !is_printable_ascii_or_tab(it->value()))
    return false;
  std::string_view value = it->value();
  constexpr std::string_view scheme = "Bearer ";
  if (value.size() != scheme.size() + api_token.size())
    return false;
  // A single & runs both comparisons even when the scheme differs, where && would skip the second.
  return constant_time_equal(value.substr(0, scheme.size()), scheme) &
         constant_time_equal(value.substr(scheme.size()), api_token);
}

Response token_rejected(unsigned version) {
  return plain_text(http::status::unauthorized, "invalid or missing token", version);
}

} // namespace brindle::daemon::api
