#include "daemon/api/websocket_handshake.hpp"

#include "core/util/text.hpp"

#include <algorithm>

namespace brindle::daemon::api {

namespace {

bool printable_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string_view first_value(const RequestHead& head, http::field name) {
  auto it = head.find(name);
  return it == head.end() ? std::string_view() : std::string_view(it->value());
}

bool has(const RequestHead& head, http::field name) {
  return head.find(name) != head.end();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

} // namespace

std::optional<Rejection> check_websocket_handshake(const RequestHead& head) {
  if (head.method_string() != "GET")
    return Rejection{405, "Request method must be `GET`"};
  auto connection = first_value(head, http::field::connection);
  if (!has(head, http::field::connection) || !is_valid_utf8(connection) ||
      ascii_lower(connection).find("upgrade") == std::string::npos)
    return Rejection{400, "Connection header did not include 'upgrade'"};
  if (!has(head, http::field::upgrade) ||
      !boost::beast::iequals(first_value(head, http::field::upgrade), "websocket"))
    return Rejection{400, "`Upgrade` header did not include 'websocket'"};
  if (!has(head, http::field::sec_websocket_version) ||
      first_value(head, http::field::sec_websocket_version) != "13")
    return Rejection{400, "`Sec-WebSocket-Version` header did not include '13'"};
  if (!has(head, http::field::sec_websocket_key))
    return Rejection{400, "`Sec-WebSocket-Key` header missing"};
  // Only an HTTP/1.1 connection can be switched to another protocol.
  if (head.version() != 11)
    return Rejection{426,
                     "WebSocket request couldn't be upgraded since no upgrade state was present"};
  return std::nullopt;
}

bool offers_bearer(const RequestHead& head) {
  auto value = first_value(head, http::field::sec_websocket_protocol);
  if (!has(head, http::field::sec_websocket_protocol) || !printable_ascii_or_tab(value))
    return false;
  for (;;) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (item == "bearer")
      return true;
    if (comma == std::string_view::npos)
      return false;
    value.remove_prefix(comma + 1);
  }
}

} // namespace brindle::daemon::api
