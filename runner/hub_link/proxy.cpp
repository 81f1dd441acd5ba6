#include "runner/hub_link/proxy.h"

#include <boost/asio.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/http/client.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "runner/agents/shellenv.h"
#include "runner/hub_link/connect_answer.h"
#include "runner/hub_link/socks_reply.h"

namespace runner::hub_link {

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
  TunnelProxy p;
  std::string_view rest = proxy_url;
  if (auto sep = proxy_url.find("://"); sep != std::string_view::npos) {
    std::string scheme = lower(proxy_url.substr(0, sep));
    if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" && scheme != "socks5h")
      return base::make_error("unsupported proxy scheme `{}` (only http:// and SOCKS proxies)", proxy_url.substr(0, sep));
    p.scheme = std::move(scheme);
    rest = proxy_url.substr(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view addr = rest;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(rest.substr(0, at));
    addr = rest.substr(at + 1);
  }
  bool has_port = !addr.empty() && addr.front() == '[' ? addr.find("]:") != std::string_view::npos
                                                       : addr.find(':') != std::string_view::npos;
  p.address = has_port ? std::string(addr) : fmt::format("{}:{}", addr, p.scheme == "http" ? 80 : 1080);
  return p;
}

ProxyAddress split_address(const TunnelProxy& p) {
  auto colon = p.address.rfind(':');
  ProxyAddress a{p.address.substr(0, colon), p.address.substr(colon + 1)};
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  return a;
}

std::string proxy_authorization(const TunnelProxy& p) {
  if (!p.userinfo) return "";
  return fmt::format("Proxy-Authorization: Basic {}\r\n", base64(percent_decode(*p.userinfo)));
}

std::string connect_request(const TunnelProxy& p, const ProxyTarget& t) {
  std::string a = authority(t);
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", a, a, proxy_authorization(p));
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

namespace {

// `co_await` of a step whose failure ends the coroutine (named, not inside a
// condition: g++ 12 destroys an awaitable awaited there twice).
#define TUNNEL_STEP_(tmp, lhs, expr)            \
  auto tmp = co_await expr;                     \
  if (!tmp.ok()) co_return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define TUNNEL_ASSIGN(lhs, expr) TUNNEL_STEP_(BASE_CONCAT_(tunnel_step_, __LINE__), lhs, expr)
#define TUNNEL_TRY(expr)                                          \
  do {                                                            \
    auto tunnel_r_ = co_await expr;                               \
    if (!tunnel_r_.ok()) co_return std::move(tunnel_r_).error();  \
  } while (0)

// Reads one SOCKS reply, never a byte past it, and gives its verdict; an early
// end is the proxy closing.
asio::awaitable<base::Result<void>> read_reply(tcp::socket& sock, SocksReply& reply, const std::string& address) {
  std::string piece;
  while (reply.wanted() > 0) {
    piece.resize(reply.wanted());
    auto [ec, got] = co_await asio::async_read(sock, asio::buffer(piece), use_tuple);
    reply.take(std::string_view(piece).substr(0, got));
    if (ec == asio::error::eof) break;
    if (ec) co_return base::Error(ec.message());
  }
  co_return reply.verdict(address);
}

// Takes a named buffer: g++ 12 mishandles temporaries in a `co_await`'s operands.
asio::awaitable<base::Result<void>> write_all(tcp::socket& sock, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), use_tuple);
  if (ec) co_return base::Error(ec.message());
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> http_connect(tcp::socket& sock, const TunnelProxy& p, const ProxyTarget& t) {
  std::string request = connect_request(p, t);
  TUNNEL_TRY(write_all(sock, request));
  ConnectAnswer answer;
  char c = 0;
  for (;;) {
    auto [rec2, n] = co_await sock.async_read_some(asio::buffer(&c, 1), use_tuple);
    if (rec2 == asio::error::eof || (!rec2 && n == 0))
      co_return base::make_error("proxy {} closed the connection", p.address);
    if (rec2) co_return base::Error(rec2.message());
    auto step = answer.take(c);
    if (step == ConnectAnswer::Step::done) break;
    if (step == ConnectAnswer::Step::too_long)
      co_return base::make_error("proxy {} answered with a head longer than {} bytes", p.address,
                                 ConnectAnswer::kMaxHeadBytes);
  }
  co_return answer.verdict(p.address);
}

// The target's address, resolved here, for the SOCKS kinds that carry no names.
asio::awaitable<base::Result<asio::ip::address>> resolve_target(const ProxyTarget& t, bool v4_only) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(t.host, ec);
  if (!ec && (!v4_only || literal.is_v4())) co_return literal;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), use_tuple);
  if (rec) co_return base::Error(rec.message()).context(fmt::format("resolve {}", t.host));
  for (const auto& e : results)
    if (!v4_only || e.endpoint().address().is_v4()) co_return e.endpoint().address();
  co_return base::make_error("resolve {}: no IPv4 address", t.host);
}

void put_port(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

asio::awaitable<base::Result<void>> socks4(tcp::socket& sock, const TunnelProxy& p, const ProxyTarget& t) {
  bool names = p.scheme == "socks4a";
  std::string user = p.userinfo ? percent_decode(p.userinfo->substr(0, p.userinfo->find(':'))) : std::string();
  std::string req{'\x04', '\x01'};
  put_port(req, t.port);
  boost::system::error_code lit;
  auto literal = asio::ip::make_address(t.host, lit);
  if (names && !(!lit && literal.is_v4())) {
    if (t.host.size() > 255) co_return base::make_error("host name too long for SOCKS: {}", t.host);
    req.append("\0\0\0\x01", 4);
    req += user;
    req.push_back('\0');
    req += t.host;
    req.push_back('\0');
  } else {
    TUNNEL_ASSIGN(auto addr, resolve_target(t, true));
    auto b = addr.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
    req += user;
    req.push_back('\0');
  }
  TUNNEL_TRY(write_all(sock, req));
  SocksReply reply(SocksReply::Of::socks4);
  auto verdict = co_await read_reply(sock, reply, p.address);
  co_return verdict;
}

asio::awaitable<base::Result<void>> socks5(tcp::socket& sock, const TunnelProxy& p, const ProxyTarget& t) {
  std::optional<std::pair<std::string, std::string>> cred;
  if (p.userinfo) {
    auto colon = p.userinfo->find(':');
    cred.emplace(percent_decode(p.userinfo->substr(0, colon)),
                 colon == std::string::npos ? std::string() : percent_decode(p.userinfo->substr(colon + 1)));
    if (cred->first.size() > 255 || cred->second.size() > 255)
      co_return base::make_error("proxy {}: user name or password longer than SOCKS5 allows", p.address);
  }
  std::string hello = cred ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  TUNNEL_TRY(write_all(sock, hello));
  SocksReply method(SocksReply::Of::socks5_method, cred.has_value());
  TUNNEL_TRY(read_reply(sock, method, p.address));
  if (method.login_next()) {
    std::string auth{'\x01'};
    auth.push_back(static_cast<char>(cred->first.size()));
    auth += cred->first;
    auth.push_back(static_cast<char>(cred->second.size()));
    auth += cred->second;
    TUNNEL_TRY(write_all(sock, auth));
    SocksReply login(SocksReply::Of::socks5_login);
    TUNNEL_TRY(read_reply(sock, login, p.address));
  }
  std::string req{'\x05', '\x01', '\x00'};
  boost::system::error_code lit;
  auto literal = asio::ip::make_address(t.host, lit);
  if (p.scheme == "socks5h" && lit) {
    if (t.host.size() > 255) co_return base::make_error("host name too long for SOCKS: {}", t.host);
    req.push_back('\x03');
    req.push_back(static_cast<char>(t.host.size()));
    req += t.host;
  } else {
    asio::ip::address addr = literal;
    if (lit) {
      TUNNEL_ASSIGN(addr, resolve_target(t, false));
    }
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      req.push_back('\x01');
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = addr.to_v6().to_bytes();
      req.push_back('\x04');
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  put_port(req, t.port);
  TUNNEL_TRY(write_all(sock, req));
  SocksReply answer(SocksReply::Of::socks5_connect);
  auto verdict = co_await read_reply(sock, answer, p.address);
  co_return verdict;
}

}  // namespace

asio::awaitable<base::Result<tcp::socket>> connect_tunnel(std::string proxy_url, ProxyTarget t) {
  auto parsed = parse_tunnel_proxy(proxy_url);
  if (!parsed) co_return std::move(parsed).error();
  TunnelProxy p = std::move(*parsed);
  auto ex = co_await asio::this_coro::executor;
  auto [host, port] = split_address(p);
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
  if (p.scheme == "http")
    TUNNEL_TRY(http_connect(sock, p, t));
  else if (p.scheme == "socks4" || p.scheme == "socks4a")
    TUNNEL_TRY(socks4(sock, p, t));
  else
    TUNNEL_TRY(socks5(sock, p, t));
  co_return std::move(sock);
}

}  // namespace runner::hub_link
