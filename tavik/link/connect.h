#pragma once
// The one way both hub links reach a hub: a TCP connection, direct or through
// the proxy the link's rules chose, then TLS for wss:// and https:// hubs.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/error.h"
#include "tavik/link/proxy.h"

namespace tavik::link {

// A connected socket to `t`, through `proxy` when one is given (http://,
// socks4/4a/5/5h), Nagle off. Unbounded in time: the caller bounds it.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> open_socket(ProxyTarget t,
                                                                              std::optional<std::string> proxy);

// A client TLS context that verifies peers against the system's trust store
// (honouring SSL_CERT_FILE and SSL_CERT_DIR).
boost::asio::ssl::context client_tls();

// Sends the host name (SNI) and checks the certificate names it; the
// handshake is the caller's. Error: "set TLS server name".
base::Result<void> expect_host(boost::beast::ssl_stream<boost::beast::tcp_stream>& s, const std::string& host);

}  // namespace tavik::link
