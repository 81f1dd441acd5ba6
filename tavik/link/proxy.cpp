#include "tavik/link/proxy.h"

#include <boost/asio.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/http/client.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "tavik/agents/shellenv.h"

namespace tavik::link {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

EnvLookup shell_env() {
  return [](const std::string& name) { return agents::shellenv::var(name); };
}

namespace {
using base::ascii::lower;
std::optional<std::uint16_t> read_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
}  // namespace

base::Result<ProxyTarget> target(std::string_view url) {
  auto bad = [&] { return base::make_error("not a ws(s) or http(s) url: {}", url); };
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad();
  std::string_view scheme = url.substr(0, sep);
  ProxyTarget t;
  if (scheme == "ws" || scheme == "http")
    t.tls = false;
  else if (scheme == "wss" || scheme == "https")
    t.tls = true;
  else
    return bad();
  std::string_view rest = url.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::optional<std::string_view> port_text;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) {
      t.host = std::string(auth.substr(1));
    } else {
      t.host = std::string(auth.substr(1, close - 1));
      std::string_view after = auth.substr(close + 1);
      if (!after.empty() && after.front() == ':') port_text = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(auth.substr(0, colon));
    port_text = auth.substr(colon + 1);
  } else {
    t.host = std::string(auth);
  }
  std::optional<std::uint16_t> port;
  if (port_text) port = read_port(*port_text);
  t.port = port ? *port : (t.tls ? 443 : 80);
  return t;
}

std::optional<std::string> proxy_for(const ProxyTarget& t, const EnvLookup& env) {
  return base::http::proxy_from_env(t.tls, t.host, t.port, env);
}

std::string percent_decode(std::string_view text) { return base::percent::decode(text); }

std::string base64(std::string_view bytes) { return base::base64::encode(bytes); }

std::string authority(const ProxyTarget& t) {
  if (t.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", t.host, t.port);
  return fmt::format("{}:{}", t.host, t.port);
}

base::Result<TunnelProxy> parse_tunnel_proxy(std::string_view proxy_url) {
  std::string_view rest = proxy_url;
  if (auto sep = proxy_url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = proxy_url.substr(0, sep);
    if (scheme != "http") return base::make_error("unsupported proxy scheme `{}` (only http:// proxies)", scheme);
    rest = proxy_url.substr(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  TunnelProxy p;
  std::string_view addr = rest;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(rest.substr(0, at));
    addr = rest.substr(at + 1);
  }
  p.address = addr.find(':') == std::string_view::npos ? fmt::format("{}:80", addr) : std::string(addr);
  return p;
}

std::string connect_request(const TunnelProxy& p, const ProxyTarget& t) {
  std::string a = authority(t);
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", a, a);
  if (p.userinfo) req += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(percent_decode(*p.userinfo)));
  req += "\r\n";
  return req;
}

base::Result<std::string> client_proxy_url(std::string_view proxy_text) {
  std::string url(proxy_text);
  // Only "://" marks a scheme: "proxy.corp:3128" is a host and a port.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto sep = url.find("://");
  std::string scheme = lower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  std::string auth = rest.substr(0, rest.find_first_of("/?#"));
  std::string hostport = auth.substr(auth.rfind('@') == std::string::npos ? 0 : auth.rfind('@') + 1);
  if (hostport.empty() || hostport.front() == ':')
    return base::Error("no host in the proxy URL").context(fmt::format("proxy {}", proxy_text));
  bool socks = scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[')
    has_port = hostport.find("]:") != std::string::npos;
  else
    has_port = hostport.find(':') != std::string::npos;
  if (socks && !has_port) {
    size_t end = sep + 3 + auth.size();
    url.insert(end, ":1080");
  }
  return url;
}

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<base::Result<tcp::socket>> connect_tunnel(std::string proxy_url, ProxyTarget t) {
  auto parsed = parse_tunnel_proxy(proxy_url);
  if (!parsed) co_return std::move(parsed).error();
  TunnelProxy p = std::move(*parsed);
  auto ex = co_await asio::this_coro::executor;
  std::string host = p.address.substr(0, p.address.rfind(':'));
  std::string port = p.address.substr(p.address.rfind(':') + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rec) co_return base::Error(rec.message()).context(fmt::format("connect to proxy {}", p.address));
  tcp::socket sock(ex);
  boost::system::error_code last;
  bool any = false, connected = false;
  for (const auto& entry : results) {
    any = true;
    boost::system::error_code ignored;
    sock.close(ignored);
    auto [cec] = co_await sock.async_connect(entry.endpoint(), use_tuple);
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
  }
  if (!connected) {
    std::string why = any ? last.message() : "could not resolve to any address";
    co_return base::Error(why).context(fmt::format("connect to proxy {}", p.address));
  }
  std::string req = connect_request(p, t);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), use_tuple);
  if (wec) co_return base::Error(wec.message());
  std::string head;
  char c = 0;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto [rec2, n] = co_await sock.async_read_some(asio::buffer(&c, 1), use_tuple);
    if (rec2 == asio::error::eof || (!rec2 && n == 0))
      co_return base::make_error("proxy {} closed the connection", p.address);
    if (rec2) co_return base::Error(rec2.message());
    if (head.size() > 16384) co_return base::make_error("proxy {} closed the connection", p.address);
    head.push_back(c);
  }
  std::string text = base::utf8::decode_lossy(head);
  std::string first = text.substr(0, text.find("\r\n"));
  std::string_view rest = first;
  // Second white-space separated piece is the status.
  auto skip_ws = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  };
  rest = skip_ws(rest);
  rest = rest.substr(std::min(rest.size(), rest.find_first_of(" \t")));
  rest = skip_ws(rest);
  std::string_view status = rest.substr(0, rest.find_first_of(" \t"));
  if (status != "200") co_return base::make_error("proxy {} refused the tunnel: {}", p.address, first);
  co_return std::move(sock);
}

}  // namespace tavik::link
