#pragma once
// Proxy selection for hub links and the tunnel both links reach a proxied hub
// through: HTTP CONNECT, SOCKS 4, 4a, 5 and 5h (the last two with user:password).
//
// The proxy variables are read through the login-shell environment
// (`shellenv::var`); tests pass their own lookup. Loopback hubs are never proxied.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace runner::hub_link {

struct ProxyTarget {
  std::string host;  // a bracketed IPv6 literal without its brackets
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const ProxyTarget&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment, then the login shell's; empty counts as unset.
EnvLookup shell_env();

// Error: "not a ws(s) or http(s) url: {url}".
base::Result<ProxyTarget> target(std::string_view url);
// The proxy URL to use for `t`, as the variable holds it, or none.
std::optional<std::string> proxy_for(const ProxyTarget& t, const EnvLookup& env = shell_env());

std::string percent_decode(std::string_view text);
std::string base64(std::string_view bytes);

// "host:port" with an IPv6 literal bracketed, as CONNECT and Host lines need it.
std::string authority(const ProxyTarget& t);

// What the tunnel needs of a proxy URL: the address ("host:port", ":80" added
// when no port is named) and the optional user information.
struct TunnelProxy {
  std::string scheme = "http";  // or socks4, socks4a, socks5, socks5h
  std::string address;
  std::optional<std::string> userinfo;
};
// A SOCKS proxy without a port gets 1080. Error: "unsupported proxy scheme `{}`
// (only http:// and SOCKS proxies)".
base::Result<TunnelProxy> parse_tunnel_proxy(std::string_view proxy_url);
// The proxy's host (an IPv6 literal without its brackets) and port, as texts.
struct ProxyAddress {
  std::string host, port;
};
ProxyAddress split_address(const TunnelProxy& p);
// The "Proxy-Authorization" line (CRLF ended) for the proxy's credentials, or "".
std::string proxy_authorization(const TunnelProxy& p);
// The whole CONNECT request for `t`, credentials included when given.
std::string connect_request(const TunnelProxy& p, const ProxyTarget& t);

// The proxy URL handed to the HTTP client: a text without "://" is an
// "http://" proxy; a SOCKS proxy without a port gets 1080. Error: "proxy {}"
// around the reason when the text names no host.
base::Result<std::string> client_proxy_url(std::string_view proxy_text);

// An open connection to the target's host and port through the proxy (the
// proxy's answer consumed, nothing after it). socks4 and socks5 resolve the
// target here; socks4a and socks5h leave the name to the proxy.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect_tunnel(std::string proxy_url,
                                                                                 ProxyTarget t);

}  // namespace runner::hub_link
