#include "runner/hub/server.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/async/accept_loop.h"
#include "base/async/blocking.h"
#include "base/async/task.h"
#include "base/files/env.h"
#include "base/json/json.h"
#include "base/json/written_form.h"
#include "runner/config/home.h"
#include "runner/hub/downloads.h"
#include "runner/hub/frame_text.h"
#include "runner/hub/http_head.h"
#include "runner/hub/http_request.h"
#include "runner/hub/machine_http.h"
#include "runner/hub/route_pieces.h"
#include "runner/hub/sockets.h"
#include "runner/hub/time_limit.h"

namespace runner::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using json = nlohmann::json;
using protocol::WireMsg;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 2097152;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::chrono::seconds kHttpReadTimeout{30};
constexpr std::chrono::minutes kHttpWriteTimeout{5};
constexpr std::size_t kMachineFrameMax = 64u << 20;
constexpr std::size_t kUiFrameMax = 4u << 20;
// Machine-list changes within this long reach the pages as one push.
constexpr std::chrono::milliseconds kPushCoalesce{25};


// What of a request the head of its answer follows.
struct Answering {
  bool head = false;
  unsigned version = 11;
  bool keep_alive = false;
};

Answering answering(const Request& req) {
  return {req.method() == http::verb::head, req.version(), req.keep_alive()};
}

// ---- request pieces ---------------------------------------------------------

// The "content-length" as `limit_body` reads it: digits with one optional "+".
std::optional<uint64_t> content_length(std::string_view v) {
  if (!visible_or_blank(v)) return std::nullopt;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The "content-length" of a raw header block that the parser refused.
std::optional<uint64_t> raw_content_length(std::string_view raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end != std::string_view::npos) raw = raw.substr(0, end);
  // The parser may have taken the lines before the one it refused.
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? raw.size() : eol + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !beast::iequals(line.substr(0, colon), "content-length")) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return content_length(v);
  }
  return std::nullopt;
}

bool host_chars_ok(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']')) return false;
  return true;
}

void close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// ---- the running server ---------------------------------------------------------

struct Server {
  std::shared_ptr<Hub> hub;
  // Connections waiting for a request's header, so idle sockets cannot take
  // every descriptor from the machines and pages.
  base::async::WaitingRoom waiting;
  base::async::BlockingPool pool{2};
  Digests digests;
};

// ---- HTTP connections --------------------------------------------------------------

template <class Stream>
awaitable<bool> write_out(Stream& stream, Answering req, Out out) {
  bool head = req.head;
  auto fill = [&](auto& res) {
    res.version(req.version);
    res.keep_alive(req.keep_alive);
    if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
    for (auto& [k, v] : out.headers) res.set(k, v);
  };
  if (out.file) {
    http::response<http::file_body> res{out.status, req.version};
    fill(res);
    beast::error_code ec;
    res.body().open(out.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      http::response<http::string_body> nf{http::status::not_found, req.version};
      fill(nf);
      nf.prepare_payload();
      auto [e2, n2] = co_await http::async_write(stream, nf, use_tuple);
      co_return !e2 && req.keep_alive;
    }
    res.prepare_payload();
    if (head) {
      http::response<http::empty_body> h{out.status, req.version};
      fill(h);
      h.content_length(res.body().size());
      auto [e3, n3] = co_await http::async_write(stream, h, use_tuple);
      co_return !e3 && req.keep_alive;
    }
    auto [e4, n4] = co_await http::async_write(stream, res, use_tuple);
    co_return !e4 && req.keep_alive;
  }
  // The serializer's bytes for what `fill` and the body's length make, in one
  // write; a HEAD answer is its head alone.
  std::string lines =
      response_head(out.status, req.version, req.keep_alive, out.content_type, out.headers, out.body.size());
  std::array<asio::const_buffer, 2> pieces{asio::buffer(lines), asio::buffer(out.body.data(), head ? 0 : out.body.size())};
  // Sent at once while the socket takes it all (a non-blocking socket says when
  // it does not); only what it leaves waits for the socket.
  boost::system::error_code ec;
  std::size_t sent = stream.write_some(pieces, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  std::size_t total = pieces[0].size() + pieces[1].size();
  if (sent == total) co_return req.keep_alive;
  for (auto& piece : pieces) {
    std::size_t skip = std::min(sent, piece.size());
    piece += skip;
    sent -= skip;
  }
  auto [e6, n6] = co_await asio::async_write(stream, pieces, use_tuple);
  co_return !e6 && req.keep_alive;
}

// Ends a connection whose request body was not read: the answer goes first, then
// what the client still sends is read away for a short while, so that closing
// with unread bytes does not reset the connection before the client reads it.
awaitable<void> linger_close(tcp::socket& socket, TimeLimit& limit) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  limit.after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < (8u << 20)) {
    auto [er, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (er) break;
    total += n;
  }
  socket.close(ec);
}

// Reads one request into `req` with its limits, the bytes after it left in
// `buffer`. A request past them is answered and the connection closed; false
// then, and when the client has gone or sent what the parser refuses.
awaitable<bool> read_request(Server& server, beast::tcp_stream& stream, beast::flat_buffer& buffer, Request& req,
                             TimeLimit& limit) {
  Hub& hub = *server.hub;
  tcp::socket& socket = stream.socket();
  RequestParser parser(req);
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  // The head alone first: its limits are looked at before any of the body is read.
  parser.eager(false);
  auto seat = server.waiting.enter_stream(stream);
  limit.after(base::async::kRequestWait);
  unsigned version = 11;
  auto refuse = [&](Out out) -> awaitable<bool> {
    seat.leave();
    limit.after(kHttpReadTimeout);
    (void)co_await write_out(socket, Answering{false, version, false}, std::move(out));
    co_await linger_close(socket, limit);
    co_return false;
  };
  // A plain head that is there whole before the parser has seen any of it is
  // read without the parser, and then its body by its length; the parser reads
  // every other request from its first byte, as it would alone.
  bool plain_head = false;
  std::uint64_t remaining = 0;
  for (bool head_done = false;;) {
    beast::error_code ec;
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!head_done) {
      std::optional<PlainHead> h;
      if (!parser.got_some()) h = read_plain_head(bytes, kHeaderLimit, kBodyLimit, req);
      if (h) {
        buffer.consume(h->size);
        plain_head = true;
        remaining = h->content_length;
      } else if (!bytes.empty()) {
        buffer.consume(parser.put(buffer.data(), ec));
      }
    } else if (plain_head) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
      req.append_body(bytes.substr(0, n));
      buffer.consume(n);
      remaining -= n;
    } else if (!bytes.empty()) {
      buffer.consume(parser.put(buffer.data(), ec));
    }
    if (ec && ec != http::error::need_more) {
      if (head_done) {
        if (ec == http::error::body_limit)
          co_return co_await refuse(plain(http::status::payload_too_large, "length limit exceeded\n"));
        co_return false;
      }
      if (ec == http::error::bad_content_length) {
        // The parser refuses forms such as "+1001"; the body limit still reads them.
        auto n = raw_content_length(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        bool over = n && hub.settings().max_body && *n > *hub.settings().max_body;
        co_return co_await refuse(plain(over ? http::status::payload_too_large : http::status::bad_request));
      }
      // A Content-Length past the body limit stops the parser at the header; a
      // header past its limit stops it sooner. Both are answered, not dropped.
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        bool body = ec == http::error::body_limit;
        co_return co_await refuse(plain(body ? http::status::payload_too_large
                                             : http::status::request_header_fields_too_large,
                                        body ? "length limit exceeded\n" : "header fields too large\n"));
      }
      co_return false;
    }
    if (!head_done && (plain_head || parser.is_header_done())) {
      head_done = true;
      seat.leave();
      limit.after(kHttpReadTimeout);
      version = req.version();
      if (hub.settings().max_body) {
        if (auto cl = req.find(http::field::content_length)) {
          auto n = content_length(*cl);
          if (n && *n > *hub.settings().max_body) co_return co_await refuse(plain(http::status::payload_too_large));
        }
      }
      parser.eager(true);
    }
    if (head_done && (plain_head ? remaining == 0 : parser.is_done())) co_return true;
    // The body that came with the head is parsed before more is read.
    if (ec != http::error::need_more && buffer.size() > 0) continue;
    std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return false;
    auto [er, n] = co_await socket.async_read_some(buffer.prepare(size), use_tuple);
    buffer.commit(n);
    // A client that ends inside a request leaves half of one: nothing to answer.
    if (er) co_return false;
  }
}

// One request as a route's handler sees it. A socket route takes the stream.
struct Exchange {
  std::shared_ptr<Server> server;
  std::shared_ptr<Hub> hub;
  Request& req;
  std::string_view path;
  std::string_view query;
  std::string_view rest;  // what a pattern's `*` matched
  beast::tcp_stream& stream;
  TimeLimit& limit;
};

// The answer to write, or none when the route took the connection over or it ended.
using Handler = awaitable<std::optional<Out>> (*)(Exchange&);

awaitable<std::optional<Out>> serve_index(Exchange& x) {
  std::string base = base_url(*x.hub, x.req[http::field::host], x.req["x-forwarded-proto"]);
  co_return plain(http::status::ok, replace_all(std::string(index_template()), "__HUB_URL__", base),
                  "text/html; charset=utf-8");
}

awaitable<std::optional<Out>> serve_install_sh(Exchange& x) {
  auto q = read_auth_query(x.query);
  if (!q) co_return plain(http::status::bad_request, "Failed to deserialize query string\n");
  co_return install_sh(*x.hub, *q, base_url(*x.hub, x.req[http::field::host], x.req["x-forwarded-proto"]));
}

awaitable<std::optional<Out>> serve_download(Exchange& x) {
  auto seg = percent_decode(x.rest, false);
  if (!seg) co_return plain(http::status::bad_request, "Invalid URL\n");
  co_return co_await download(*x.hub, x.server->pool, x.server->digests, *seg);
}

awaitable<std::optional<Out>> serve_pair(Exchange& x) { co_return co_await pair_machine(*x.hub, x.req); }
awaitable<std::optional<Out>> serve_send(Exchange& x) { co_return machine_send(*x.hub, x.req); }
awaitable<std::optional<Out>> serve_poll(Exchange& x) { co_return co_await machine_poll(*x.hub, x.req); }

// The connection leaves its HTTP session for a WebSocket: the session's time
// limit ends, and the socket blocks again for whoever does blocking writes on it.
void hand_over(Exchange& x) {
  x.limit.stop();
  boost::system::error_code ec;
  x.stream.socket().non_blocking(false, ec);
}

// What both socket routes check before the upgrade: the answer that refuses
// it, or none.
std::optional<Out> refuse_socket(const Exchange& x, const http::request<http::empty_body>& head,
                                 const std::optional<AuthQuery>& q, bool machine) {
  if (!q) return plain(http::status::bad_request, "Failed to deserialize query string\n");
  if (x.req.method() != http::verb::get) return plain(http::status::method_not_allowed);
  // Before the upgrade check: a page learns from a plain request whether
  // the hub refuses its token, which a browser's socket never tells.
  if (!machine && (!q->token || !x.hub->hub_token_ok(*q->token))) return plain(http::status::unauthorized);
  if (!websocket::is_upgrade(head))
    return plain(http::status::bad_request, "Connection header did not include 'upgrade'\n");
  return std::nullopt;
}

awaitable<std::optional<Out>> serve_machine_socket(Exchange& x) {
  auto q = read_auth_query(x.query);
  auto head = x.req.head_message();
  if (auto refused = refuse_socket(x, head, q, true)) co_return refused;
  const std::string& id = q->machine_id ? *q->machine_id : std::string();
  bool pairing = false;
  if (id.empty() || id.size() > 64) {
    co_return plain(http::status::bad_request);
  } else if (q->code && x.hub->take_code(*q->code)) {
    pairing = true;
  } else if (!(q->token && (x.hub->machine_token_ok(id, *q->token) || x.hub->hub_token_ok(*q->token)))) {
    co_return plain(http::status::unauthorized);
  }
  hand_over(x);
  auto ws = std::make_shared<Ws>(std::move(x.stream));
  ws->read_message_max(kMachineFrameMax);
  // The session's watchdog closes a machine silent for far less than Beast's idle
  // time would, so that timer (set again on every read) is left off.
  auto to = websocket::stream_base::timeout::suggested(beast::role_type::server);
  to.idle_timeout = websocket::stream_base::none();
  ws->set_option(to);
  auto [ea] = co_await ws->async_accept(head, use_tuple);
  if (ea) co_return std::nullopt;
  // On its own: the request, its parser and read buffer end with this task.
  if (pairing)
    asio::co_spawn(ws->get_executor(), pair_session(x.hub, ws, id), asio::detached);
  else
    asio::co_spawn(ws->get_executor(), machine_session(x.hub, ws, id), asio::detached);
  co_return std::nullopt;
}

awaitable<std::optional<Out>> serve_ui_socket(Exchange& x) {
  auto q = read_auth_query(x.query);
  auto head = x.req.head_message();
  if (auto refused = refuse_socket(x, head, q, false)) co_return refused;
  hand_over(x);
  auto ws = std::make_shared<Ws>(std::move(x.stream));
  ws->read_message_max(kUiFrameMax);
  // A page sends nothing while idle: pings keep it from counting as gone.
  auto to = websocket::stream_base::timeout::suggested(beast::role_type::server);
  to.keep_alive_pings = true;
  ws->set_option(to);
  auto [ea] = co_await ws->async_accept(head, use_tuple);
  if (ea) co_return std::nullopt;
  asio::co_spawn(ws->get_executor(), ui_socket(x.hub, ws), asio::detached);
  co_return std::nullopt;
}

enum class Methods : uint8_t { kGetHead, kPost };

struct Route {
  Methods methods;
  // A path, or one ending in `*`: one more segment without a slash.
  std::string_view pattern;
  Handler handler;
};

// The hub's only router.
constexpr Route kRoutes[] = {
    {Methods::kGetHead, "/", &serve_index},
    {Methods::kGetHead, "/install.sh", &serve_install_sh},
    {Methods::kGetHead, "/download/*", &serve_download},
    {Methods::kGetHead, "/ws/machine", &serve_machine_socket},
    {Methods::kPost, "/machine/pair", &serve_pair},
    {Methods::kPost, "/machine/send", &serve_send},
    {Methods::kPost, "/machine/poll", &serve_poll},
    {Methods::kGetHead, "/ws/ui", &serve_ui_socket},
};

// Whether `path` matches `pattern`; `rest` gets what its `*` matched.
bool route_matches(std::string_view pattern, std::string_view path, std::string_view& rest) {
  if (!pattern.ends_with('*')) return pattern == path;
  pattern.remove_suffix(1);
  if (!path.starts_with(pattern)) return false;
  rest = path.substr(pattern.size());
  return rest.find('/') == std::string_view::npos;
}

awaitable<std::optional<Out>> route(Exchange& x) {
  const Route* found = nullptr;
  for (const auto& r : kRoutes)
    if (route_matches(r.pattern, x.path, x.rest)) {
      found = &r;
      break;
    }
  if (!found) co_return plain(http::status::not_found);
  bool allowed = found->methods == Methods::kPost
                     ? x.req.method() == http::verb::post
                     : x.req.method() == http::verb::get || x.req.method() == http::verb::head;
  if (!allowed) {
    Out out = plain(http::status::method_not_allowed);
    out.headers.emplace_back("allow", found->methods == Methods::kPost ? "POST" : "GET,HEAD");
    co_return out;
  }
  co_return co_await found->handler(x);
}

awaitable<void> http_session(std::shared_ptr<Server> server, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  // Kept for the connection's life: a request after the first few allocates nothing to be read.
  beast::flat_buffer buffer;
  Request req;
  TimeLimit limit(server->hub->clock(), stream.socket().get_executor(), [&socket = stream.socket()] {
    boost::system::error_code ec;
    socket.close(ec);
  });
  // An answer is written at once where the socket takes it (see `write_out`).
  boost::system::error_code nb;
  stream.socket().non_blocking(true, nb);
  for (;;) {
    if (!co_await read_request(*server, stream, buffer, req, limit)) co_return;
    limit.none();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
    Exchange x{server, server->hub, req, path, query, {}, stream, limit};
    auto out = co_await route(x);
    if (!out) co_return;  // a socket now, or gone
    // A client that stops reading holds the connection only so long.
    limit.after(kHttpWriteTimeout);
    bool keep = co_await write_out(stream.socket(), answering(req), std::move(*out));
    if (!keep) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

awaitable<void> coalesced(std::function<void()> push) {
  co_await base::Clock::system()->sleep(kPushCoalesce);
  push();
}

awaitable<void> reaper(std::shared_ptr<Hub> hub) {
  base::Interval tick(hub->clock(), std::chrono::seconds(5));
  for (;;) {
    co_await tick.tick();
    hub->reap();
  }
}

// Splits "host:port" (the host may be a bracketed IPv6 literal).
std::optional<std::pair<std::string, std::string>> split_listen(const std::string& listen) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, listen.substr(colon + 1)};
}

}  // namespace

std::string base_url(const Hub& hub, std::string_view host, std::string_view proto) {
  if (hub.settings().public_url) return *hub.settings().public_url;
  std::string scheme = proto == "https" ? "https" : "http";
  std::string h = host_chars_ok(host) ? std::string(host) : "localhost:8787";
  return scheme + "://" + h;
}

awaitable<base::Result<void>> serve(ServeOptions o) {
  auto home = o.home.empty() ? config::home() : o.home;
  auto persisted = load_state(home, o.token);
  if (!persisted.ok()) co_return persisted.error();
  Settings s;
  s.max_body = o.max_body;
  if (o.public_url) s.public_url = strip_slashes(*o.public_url);
  s.dist = o.dist;
  if (o.release_url) s.release_url = strip_slashes(*o.release_url);
  s.hub_file = home / "hub.json";
  s.limits = o.limits;
  auto clock = o.clock ? o.clock : base::Clock::system();
  auto server = std::make_shared<Server>();
  server->hub = std::make_shared<Hub>(std::move(s), std::move(persisted.value()), clock);
  auto ex = co_await asio::this_coro::executor;
  // Real time, as the person watching a page counts it.
  server->hub->set_push_scheduler([ex](std::function<void()> push) {
    asio::co_spawn(ex, coalesced(std::move(push)), asio::detached);
  });
  base::async::Task reap = base::async::spawn(ex, reaper(server->hub));

  tcp::acceptor acceptor(ex);
  auto parts = split_listen(o.listen);
  boost::system::error_code last;
  bool any = false;
  bool bound = false;
  if (parts) {
    tcp::resolver resolver(ex);
    auto [er, results] = co_await resolver.async_resolve(parts->first, parts->second, use_tuple);
    if (er) last = er;
    for (const auto& entry : results) {
      any = true;
      boost::system::error_code ec;
      tcp::acceptor a(ex);
      a.open(entry.endpoint().protocol(), ec);
      if (!ec) close_on_exec(a.native_handle());
      if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) a.bind(entry.endpoint(), ec);
      if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last = ec;
        continue;
      }
      acceptor = std::move(a);
      bound = true;
      break;
    }
  }
  if (!bound) {
    reap.abort();
    std::string cause = any || last ? (last ? last.message() : "could not resolve to any address")
                                    : "could not resolve to any address";
    if (!any) cause = "could not resolve to any address";
    co_return base::Error("bind " + o.listen, base::Error(cause));
  }
  boost::system::error_code pe;
  auto local = acceptor.local_endpoint(pe);
  uint16_t port = pe ? 8787 : local.port();
  std::string ui_base =
      server->hub->settings().public_url ? *server->hub->settings().public_url : fmt::format("http://localhost:{}", port);
  std::string banner = fmt::format(
      "tavik hub listening on {}\n\n  web UI: {}/?token={}\n  open the UI and click “连接电脑” to get a one-time install command\n",
      o.listen, ui_base, server->hub->token());
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  if (o.on_listening) o.on_listening(server->hub, port);
  // One thread runs the hub: every connection's tasks share its executor with no
  // strand, so a frame goes from one socket's handler to the other socket's write
  // with no strand to enter and leave on the way.
  // Named, not temporaries of the co_await: GCC 12 destroys such temporaries twice.
  std::function<asio::any_io_executor()> connection_executor = [ex]() -> asio::any_io_executor { return ex; };
  std::function<void(tcp::socket)> on_socket = [server](tcp::socket sock) {
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    auto sex = sock.get_executor();
    asio::co_spawn(sex, http_session(server, std::move(sock)), asio::detached);
  };
  std::function<bool()> never = [] { return false; };
  auto served = co_await base::async::accept_loop(acceptor, std::move(connection_executor), std::move(on_socket),
                                                  std::move(never));
  reap.abort();
  if (!served) co_return base::Error("hub server", std::move(served).error());
  co_return base::ok();
}

}  // namespace runner::hub
