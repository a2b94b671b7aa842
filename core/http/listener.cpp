/*
 * Opens, configures, binds and starts a listening socket, each step running only while `ec` is
 * clear, so the first failure is the one returned. Address reuse must be set before the bind it is
 * meant to affect.
 */
#include "core/http/listener.hpp"

namespace brindle {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor,
                                const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return CoreError::from_error_code(ec);
  return acceptor;
}

} // namespace brindle
