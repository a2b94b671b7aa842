#pragma once

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brindle {

// A socket listening on `endpoint`, with address reuse so that a restart binds at once while the
// last run's connections wait out their close, and the system's longest queue of connections not
// yet accepted. On failure, an Io error with the system's text of what failed.
Result<boost::asio::ip::tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace brindle
