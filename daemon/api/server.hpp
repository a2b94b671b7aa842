#pragma once

#include "daemon/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace brindle::daemon::api {

// Listens on `bind` as written: a literal "ip:port" (IPv6 in brackets) as it is, otherwise
// "host:port" split at the last colon and resolved by the system resolver, trying the addresses
// in the resolver's order. On failure, the text of the last error (or of the resolver's).
std::variant<boost::asio::ip::tcp::acceptor, std::string> bind_listener(boost::asio::io_context& io,
                                                                        std::string_view bind);

// Accepts connections for the life of the process and serves each on a strand of its own:
// HTTP/1.1 with keep-alive, and the upgrade to the event stream.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                std::shared_ptr<AppState> state);

} // namespace brindle::daemon::api
