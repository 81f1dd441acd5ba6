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
#include "runner/hub_link/proxy.h"

namespace runner::hub_link {

// A connected socket to `t`, through `proxy` when one is given (http://,
// socks4/4a/5/5h), Nagle off. Unbounded in time: the caller bounds it.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> open_socket(ProxyTarget t,
                                                                              std::optional<std::string> proxy);

// A client TLS context that verifies peers against the system's trust store
// (honouring SSL_CERT_FILE and SSL_CERT_DIR).
boost::asio::ssl::context client_tls();

bool is_ip_literal(const std::string& host);

// Sends the host name (SNI) and checks the certificate names it; the
// handshake is the caller's. Error: "set TLS server name".
template <class Next>
base::Result<void> expect_host(boost::beast::ssl_stream<Next>& s, const std::string& host) {
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
    return base::make_error("set TLS server name");
  s.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace runner::hub_link
