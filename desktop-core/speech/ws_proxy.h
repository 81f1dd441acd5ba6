#pragma once
// Which proxy the realtime WebSocket goes through, from the same settings the
// desktop's HTTP clients apply (`net::http::proxy_from_environment`): wss takes
// the https proxy, ws the http one; a host the no-proxy list names goes direct.
//
// The no-proxy list is read by `base::no_proxy::direct`, as in the desktop's
// HTTP clients: loopback always goes direct.
//
// Proxy address: "http://[user[:password]@]host[:port]" (no scheme means
// http, the port defaults to 1080). The user info, percent-decoded, becomes
// basic Proxy-Authorization. Texts made here never hold the address, which may
// carry those credentials.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop-core/net/http_client.h"

namespace desktop_core::speech::ws_proxy {

struct Route {
  std::string host;  // for the resolver: an IPv6 address without brackets
  std::string port;
  std::optional<std::string> authorization;  // "Basic <base64>"
};

struct Direct {};

// Direct, the route through the proxy, or the text saying why the proxy
// address is unusable.
using Choice = std::variant<Direct, Route, std::string>;

// `host` as in the URL (an IPv6 address with or without brackets); `port` its
// digits, empty when unknown.
Choice choose(const net::http::ProxySettings& settings, bool tls, std::string_view host,
              std::string_view port = {});

// "host:port" for the CONNECT line and its Host header, IPv6 in brackets.
std::string authority(std::string_view host, std::string_view port);

}  // namespace desktop_core::speech::ws_proxy
