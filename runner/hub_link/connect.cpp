/*
 * Connects to a target directly or hands it to the proxy tunnel, and separately builds the TLS
 * context for a later handshake. Failed lookups and connects return as error results.
 */
#include "runner/hub_link/connect.h"

#include <boost/asio.hpp>

namespace runner::hub_link {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the tuple's first element; plain `use_awaitable` would throw them.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<base::Result<tcp::socket>> open_direct(const ProxyTarget& t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto rr = co_await resolver.async_resolve(t.host, std::to_string(t.port), use_tuple);
  if (std::get<0>(rr)) co_return base::Error(std::get<0>(rr).message());
  tcp::socket sock(ex);
  // Tries the resolved endpoints in turn until one connects, so an error means none did.
  auto cr = co_await asio::async_connect(sock, std::get<1>(rr), use_tuple);
  if (std::get<0>(cr)) co_return base::Error(std::get<0>(cr).message());
  co_return std::move(sock);
}

}  // namespace

// Parses only, without a lookup: `localhost` gives false.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<base::Result<tcp::socket>> open_socket(ProxyTarget t, std::optional<std::string> proxy) {
  // Not a conditional expression: g++ 12 mishandles a `co_await` in one.
  base::Result<tcp::socket> sock = base::make_error("no connection");
  if (proxy)
    sock = co_await connect_tunnel(*proxy, t);
  else
    sock = co_await open_direct(t);
  if (!sock) co_return sock;
  // Requests and replies are small writes that must not wait behind the previous segment's ACK.
  boost::system::error_code nd;
  // Best effort: `nd` is ignored, since the socket works without the option.
  sock->set_option(tcp::no_delay(true), nd);
  co_return sock;
}

ssl::context client_tls() {
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  // An error here is not reported; without trusted roots, `verify_peer` makes the handshake fail.
  tls.set_default_verify_paths(ec);
  tls.set_verify_mode(ssl::verify_peer);
  return tls;
}

}  // namespace runner::hub_link
