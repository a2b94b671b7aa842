/*
 * Decides whether a request head may become a WebSocket and reads the subprotocols it offers. The
 * handshake checks run in a fixed order, and the first that fails supplies the status and text of
 * the answer. The protocol functions build on each other: the header value is split into views
 * that copy nothing, so the request head must outlive them.
 */
#include "daemon/api/websocket_handshake.hpp"

#include "core/util/text.hpp"

#include <algorithm>

namespace brindle::daemon::api {

namespace {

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
  // An absent header reads as empty, which none of the next three checks lets through.
  auto connection = header_value(head, http::field::connection);
  // A substring search, since the header may list several options: "keep-alive, Upgrade" is
  // lowered first and then contains "upgrade".
  if (!is_valid_utf8(connection) || ascii_lower(connection).find("upgrade") == std::string::npos)
    return Rejection{400, "Connection header did not include 'upgrade'"};
  if (!boost::beast::iequals(header_value(head, http::field::upgrade), "websocket"))
    return Rejection{400, "`Upgrade` header did not include 'websocket'"};
  if (header_value(head, http::field::sec_websocket_version) != "13")
    return Rejection{400, "`Sec-WebSocket-Version` header did not include '13'"};
  if (!has(head, http::field::sec_websocket_key))
    return Rejection{400, "`Sec-WebSocket-Key` header missing"};
  // Only an HTTP/1.1 connection can be switched to another protocol.
  if (head.version() != 11)
    return Rejection{426,
                     "WebSocket request couldn't be upgraded since no upgrade state was present"};
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> offered_protocols(const RequestHead& head) {
  auto value = header_value(head, http::field::sec_websocket_protocol);
  // An absent header and an empty one both read as an empty value, so presence is asked for
  // separately.
  if (!has(head, http::field::sec_websocket_protocol) || !is_printable_ascii_or_tab(value))
    return std::nullopt;
  std::vector<std::string_view> items;
  for (;;) {
    // For "a, bearer" the comma is at 1: "a" is stored, " bearer" remains, and the next pass finds
    // no comma and stores the rest, trimmed. Empty items are kept, so "a,,b" gives three.
    auto comma = value.find(',');
    items.push_back(trim_blanks(value.substr(0, comma)));
    if (comma == std::string_view::npos)
      return items;
    value.remove_prefix(comma + 1);
  }
}

bool offers_bearer(const RequestHead& head) {
  auto items = offered_protocols(head);
  // The comparison is exact, so "Bearer" does not count.
  return items && std::find(items->begin(), items->end(), "bearer") != items->end();
}

} // namespace brindle::daemon::api
