#include "runner/hub_link/http_client.h"

#include <cstdlib>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/json/depth.h"
#include "base/utf8.h"
#include "base/waiter.h"
#include "runner/hub_link/connect.h"
#include "runner/hub_link/urls.h"

namespace runner::hub_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A hub's reply larger than this is refused rather than held.
constexpr std::size_t kMaxReply = 64u << 20;
constexpr std::uint32_t kMaxHead = 64u << 10;
constexpr auto kConnectLimit = 15s;
// The poll's connection and the sends' stay open between requests.
constexpr std::size_t kKeep = 2;

bool valid_header_value(std::string_view v) {
  for (unsigned char ch : v)
    if ((ch < 32 && ch != '\t') || ch == 127) return false;
  return true;
}

}  // namespace

// One connection to the hub, plain or TLS, and what was read past its last answer.
struct KeptConnection {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buf;
  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*tls); }
};

struct KeptConnections {
  std::vector<std::unique_ptr<KeptConnection>> idle;
  std::optional<ssl::context> tls;  // made at the first https:// connection
};

namespace {

struct Answer {
  boost::system::error_code ec;
  bool any_byte = false;  // of the answer, before `ec`
  unsigned status = 0;
  bool keep = false;
  std::string body;
};

template <class Stream>
asio::awaitable<Answer> exchange(Stream& s, beast::flat_buffer& buf, const std::string& request) {
  Answer a;
  // The head and the body in one write.
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), use_tuple);
  if (wec) {
    a.ec = wec;
    co_return a;
  }
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(kMaxHead);
  p.body_limit(kMaxReply);
  auto [rec, rn] = co_await bhttp::async_read(s, buf, p, use_tuple);
  // A refusal whose head came whole is the answer, even when its body is cut
  // short: a proxy that refuses closes at once, resetting over our unread body.
  if (rec && p.is_header_done() && (p.get().result_int() < 200 || p.get().result_int() > 299)) {
    a.status = p.get().result_int();
    co_return a;
  }
  if (rec) {
    a.ec = rec;
    a.any_byte = p.got_some() || buf.size() > 0;
    co_return a;
  }
  a.status = p.get().result_int();
  // Bytes past the answer were never asked for: that connection is not reused.
  a.keep = p.keep_alive() && buf.size() == 0;
  a.body = std::move(p.get().body());
  co_return a;
}

}  // namespace

base::Result<Http> Http::make(const std::string& hub_url, std::string machine_id, std::optional<std::string> token,
                              const hub_link::EnvLookup& env) {
  Http h;
  BASE_ASSIGN_OR_RETURN(h.base_, http_url(hub_url));
  BASE_ASSIGN_OR_RETURN(h.target_, hub_link::target(h.base_));
  if (auto p = hub_link::proxy_for(h.target_, env)) {
    BASE_ASSIGN_OR_RETURN(auto url, hub_link::client_proxy_url(*p));
    h.proxy_ = std::move(url);
  }
  std::string_view rest = std::string_view(h.base_).substr(h.base_.find("://") + 3);
  if (auto slash = rest.find_first_of("/?"); slash != std::string_view::npos) {
    h.path_prefix_ = std::string(rest.substr(slash));
    if (h.path_prefix_.front() == '?') h.path_prefix_.insert(0, "/");
  }
  h.machine_id_ = std::move(machine_id);
  h.token_ = std::move(token);
  // The port is named only where it is not the scheme's own.
  std::string host = h.target_.host.find(':') != std::string::npos ? "[" + h.target_.host + "]" : h.target_.host;
  if (h.target_.port != (h.target_.tls ? 443 : 80)) host += fmt::format(":{}", h.target_.port);
  h.fixed_head_ = fmt::format("Host: {}\r\nAccept: */*\r\nx-tavik-machine-id: {}\r\ncontent-type: application/json\r\n",
                              host, h.machine_id_);
  if (h.proxy_ && !h.target_.tls) {
    BASE_ASSIGN_OR_RETURN(auto p, hub_link::parse_tunnel_proxy(*h.proxy_));
    if (p.scheme == "http") {
      auto [phost, port_text] = hub_link::split_address(p);
      int pport = std::atoi(port_text.c_str());
      if (pport <= 0 || pport > 65535) return base::make_error("no port in the proxy URL").context(fmt::format("proxy {}", *h.proxy_));
      h.forward_ = ProxyTarget{std::move(phost), static_cast<std::uint16_t>(pport), false};
      h.forward_prefix_ = "http://" + host;
      h.fixed_head_ += hub_link::proxy_authorization(p);
    }
  }
  if (h.token_) h.fixed_head_ += fmt::format("Authorization: Bearer {}\r\n", *h.token_);
  h.kept_ = std::make_shared<KeptConnections>();
  return h;
}

namespace {

// `forward`, the proxy to ask directly instead of reaching `t`.
asio::awaitable<base::Result<std::unique_ptr<KeptConnection>>> open_conn(const ProxyTarget& t,
                                                               const std::optional<std::string>& proxy,
                                                               const std::optional<ProxyTarget>& forward,
                                                               KeptConnections& kept,
                                                               std::chrono::steady_clock::time_point deadline) {
  // Real time: the stream's own expiry below is measured on it.
  auto& clock = *base::Clock::system();
  auto limit = std::min<std::chrono::steady_clock::time_point>(deadline, clock.now() + kConnectLimit);
  auto left = std::max<std::chrono::steady_clock::duration>(limit - clock.now(), 0ms);
  // Not a conditional expression: g++ 12 mishandles a `co_await` in one.
  std::optional<base::Result<asio::ip::tcp::socket>> sock;
  if (forward)
    sock = co_await base::async::with_timeout(*base::Clock::system(), left, open_socket(*forward, std::nullopt));
  else
    sock = co_await base::async::with_timeout(*base::Clock::system(), left, open_socket(t, proxy));
  if (!sock) co_return base::make_error("connect timed out");
  if (!*sock && forward)
    co_return std::move(*sock).error().context(fmt::format("connect to proxy {}", hub_link::authority(*forward))).context("connect");
  if (!*sock) co_return std::move(*sock).error().context("connect");
  auto c = std::make_unique<KeptConnection>();
  if (!t.tls) {
    c->plain.emplace(std::move(**sock));
    co_return c;
  }
  if (!kept.tls) kept.tls.emplace(client_tls());
  c->tls.emplace(beast::tcp_stream(std::move(**sock)), *kept.tls);
  if (auto named = expect_host(*c->tls, t.host); !named) co_return std::move(named).error().context("connect");
  c->lowest().expires_at(limit);
  auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, use_tuple);
  if (hec == beast::error::timeout) co_return base::make_error("connect timed out");
  if (hec) co_return base::Error(hec.message()).context("TLS").context("connect");
  co_return c;
}

}  // namespace

boost::asio::awaitable<PostResult> Http::post_body(std::string path, std::string body,
                                                   std::chrono::milliseconds timeout) const {
  PostResult out;
  auto fail = [&](base::Error e) { out.error = hub_link::LinkError(std::move(e).context(fmt::format("POST {}", path))); };
  if (!valid_header_value(machine_id_)) {
    fail(base::make_error("machine id is not a valid header value"));
    co_return out;
  }
  if (token_ && !valid_header_value(*token_)) {
    fail(base::make_error("token is not a valid header value"));
    co_return out;
  }
  std::string request;
  request.reserve(forward_prefix_.size() + path_prefix_.size() + path.size() + fixed_head_.size() + body.size() + 64);
  request += "POST ";
  request += forward_prefix_;
  request += path_prefix_;
  request += path;
  request += " HTTP/1.1\r\n";
  request += fixed_head_;
  fmt::format_to(std::back_inserter(request), "Content-Length: {}\r\n\r\n", body.size());
  request += body;
  auto deadline = base::Clock::system()->now() + timeout;
  Answer a;
  // A kept connection the hub closed while it was idle fails before any byte
  // of an answer: the request goes once more, on a fresh connection.
  for (bool fresh = false;;) {
    std::unique_ptr<KeptConnection> c;
    bool reused = !fresh && !kept_->idle.empty();
    if (reused) {
      c = std::move(kept_->idle.back());
      kept_->idle.pop_back();
    } else {
      auto made = co_await open_conn(target_, proxy_, forward_, *kept_, deadline);
      if (!made) {
        fail(std::move(made).error());
        co_return out;
      }
      c = std::move(*made);
    }
    c->lowest().expires_at(deadline);
    // Not a conditional expression: g++ 12 mishandles a `co_await` in one.
    if (c->tls)
      a = co_await exchange(*c->tls, c->buf, request);
    else
      a = co_await exchange(*c->plain, c->buf, request);
    if (a.ec == asio::error::operation_aborted) {
      bool stopped = co_await base::detail::cancellation_requested();  // named: see above
      if (stopped) base::detail::throw_cancelled();
    }
    if (a.ec && reused && !a.any_byte && a.ec != beast::error::timeout) {
      fresh = true;
      continue;
    }
    if (a.ec == beast::error::timeout) {
      fail(base::make_error("timed out"));
      co_return out;
    }
    if (a.ec == bhttp::error::body_limit) {
      fail(base::make_error("reply larger than {} bytes", kMaxReply));
      co_return out;
    }
    if (a.ec == bhttp::error::end_of_stream) {
      fail(base::make_error("hub closed the connection"));
      co_return out;
    }
    if (a.ec) {
      fail(base::Error(a.ec.message()));
      co_return out;
    }
    if (a.keep && kept_->idle.size() < kKeep) {
      c->lowest().expires_never();
      kept_->idle.push_back(std::move(c));
    }
    break;
  }
  unsigned st = a.status;
  if (st == 401 || (st == 403 && !token_)) {
    fail(base::Error("unauthorized"));
    out.error.unauthorized = true;
    out.error.http_status = static_cast<int>(st);
    co_return out;
  }
  if (st < 200 || st > 299) {
    auto phrase = bhttp::obsolete_reason(bhttp::int_to_status(st));
    out.error = hub_link::LinkError(base::make_error("POST {}: HTTP {} {}", path, st, std::string(phrase)));
    out.error.http_status = static_cast<int>(st);
    co_return out;
  }
  std::string text = base::utf8::decode_lossy(a.body);
  if (base::utf8::is_blank(text)) {
    out.value = json();
    co_return out;
  }
  if (!base::json::nesting_within(text, base::json::max_nesting)) {
    out.error = hub_link::LinkError(base::Error("nested too deeply").context(fmt::format("POST {}: invalid JSON", path)));
    co_return out;
  }
  try {
    out.value = json::parse(text);
  } catch (const std::exception& e) {
    out.error = hub_link::LinkError(base::Error(e.what()).context(fmt::format("POST {}: invalid JSON", path)));
  }
  co_return out;
}

boost::asio::awaitable<PostResult> Http::post_json(std::string path, const json& body,
                                                   std::chrono::milliseconds timeout) const {
  co_return co_await post_body(std::move(path), body.dump(), timeout);
}

}  // namespace runner::hub_link
