#include "desktop-core/net/http_client.h"
#include "base/ascii.h"
#include "base/no_proxy.h"
#include "base/trust.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/waiter.h"
#include "desktop-core/kernel/log.h"
#include "platform/secret_text.h"
#include "platform/wiping_frees.h"

namespace desktop_core::net::http {

namespace {

// The extra certificates a client trusts are a few PEM blocks, never more.
constexpr std::size_t kExtraCaLimit = 4u << 20;

// Header lines may carry a secret (the session token): they are wiped before
// their memory goes back, whatever ends the transfer.
void free_header_list(curl_slist*& list) {
  for (curl_slist* n = list; n; n = n->next)
    if (n->data) OPENSSL_cleanse(n->data, std::strlen(n->data));
  curl_slist_free_all(list);
  list = nullptr;
}

void wipe_headers(Headers& headers) {
  for (auto& kv : headers) platform::wipe(kv.second);
  headers.clear();
}

}  // namespace

namespace asio = boost::asio;
using base::detail::Waiter;
using base::detail::Wakeups;

namespace {

// A reader this far behind pauses the transfer until it catches up.
constexpr size_t kPauseAt = 256 * 1024;

using base::ascii::iequals;

// curl's memory, wiped before it goes back: its request buffers hold the
// header lines (the session token among them) long after a transfer.
using platform::wiping_free;
using platform::wiping_realloc;
char* plain_strdup(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}
void* plain_malloc(size_t n) { return std::malloc(n); }
void* plain_calloc(size_t n, size_t size) { return std::calloc(n, size); }

void curl_global() {
  static std::once_flag once;
  // Only the first initialisation in the process sets the memory functions.
  std::call_once(once, [] {
    // HTTP/2 copies each request's headers (the token among them) into memory
    // of its own and frees it unwiped, with no allocator hook: its frees are
    // routed through the wiping ones. In Node, curl's HTTP/2 calls (and the
    // library's calls among its own functions) first bind to Node's bundled
    // copy, out of reach; they are bound to the system library curl was built
    // against, before any transfer.
    platform::bind_imports("libcurl.so", "nghttp2_", "libnghttp2.so");
    platform::bind_imports("libnghttp2.so", "nghttp2_", "libnghttp2.so");
    platform::wipe_frees_of("libnghttp2.so");
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &plain_malloc, &wiping_free, &wiping_realloc, &plain_strdup,
                         &plain_calloc);
  });
}

// A certificate store shared by every connection of the clients that use it:
// parsed once, so a new connection costs no reading of the system bundle.
using Store = std::shared_ptr<X509_STORE>;

Store new_store() { return Store(X509_STORE_new(), X509_STORE_free); }

// What the system store was read from: the file and folder as set at the time, and
// what each was then (a bundle rewritten by update-ca-certificates is another one).
struct StoreSource {
  std::string file, dir;
  std::array<int64_t, 5> file_id{}, dir_id{};
  bool operator==(const StoreSource&) const = default;
};

std::array<int64_t, 5> identity_of(const std::string& path) {
  if (path.empty()) return {};
  auto info = base::files::file_info(path);
  if (!info.ok()) return {};
  return {static_cast<int64_t>(info->dev), static_cast<int64_t>(info->ino), static_cast<int64_t>(info->size),
          info->mtime_ns / 1'000'000'000, info->mtime_ns % 1'000'000'000};
}

StoreSource store_source() {
  auto file_set = base::trust::cert_file();
  auto dir_set = base::trust::cert_dir();
  StoreSource src;
  src.file = file_set ? *file_set : std::string(X509_get_default_cert_file() ? X509_get_default_cert_file() : "");
  src.dir = dir_set ? *dir_set : std::string(X509_get_default_cert_dir() ? X509_get_default_cert_dir() : "");
  src.file_id = identity_of(src.file);
  src.dir_id = identity_of(src.dir);
  return src;
}

// The system's store, as the host trusts it (base/trust.h).
bool load_system(X509_STORE* store, const StoreSource& src, std::string& why) {
  bool any = false;
  if (!src.file.empty() && ::access(src.file.c_str(), R_OK) == 0 && X509_STORE_load_file(store, src.file.c_str()) == 1)
    any = true;
  if (!src.dir.empty() && ::access(src.dir.c_str(), R_OK | X_OK) == 0 && X509_STORE_load_path(store, src.dir.c_str()) == 1)
    any = true;
  if (!any)
    why = fmt::format("no readable certificates at {} or {}", src.file.empty() ? "-" : src.file,
                      src.dir.empty() ? "-" : src.dir);
  return any;
}

// The system store for a client being built: shared by every client while the
// settings and the files stay as they were, read again once they change, so a
// client built after SSL_CERT_FILE, SSL_CERT_DIR or the bundle changed obeys them.
// None means curl's built-in roots are used instead.
Store shared_tls_config() {
  static std::mutex m;
  static std::optional<StoreSource> last_source;
  static Store last;
  StoreSource src = store_source();
  std::lock_guard lk(m);
  if (last_source && *last_source == src) return last;
  Store s = new_store();
  std::string why;
  if (!s || !load_system(s.get(), src, why)) {
    log(LogLevel::kError, "desktop_core::net::factory", "system error: system trust store: {}; using the built-in roots", why);
    s = Store();
  }
  last_source = std::move(src);
  last = s;
  return s;
}

// The system store plus the certificates of `extra` (the test CA), for one client.
Store store_with(const std::filesystem::path& extra) {
  Store s = new_store();
  std::string why;
  if (!load_system(s.get(), store_source(), why)) {
    // The built-in roots stand in for the system store.
    X509_STORE_load_file(s.get(), curl_version_info(CURLVERSION_NOW)->cainfo ? curl_version_info(CURLVERSION_NOW)->cainfo : "");
  }
  auto pem = base::files::read_file(extra, kExtraCaLimit);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      pem.ok() ? BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())) : nullptr, &BIO_free);
  if (!bio) {
    log(LogLevel::kError, "desktop_core::net::factory", "HTTP client: cannot read {}", extra.string());
    return s;
  }
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(s.get(), c);
    X509_free(c);
  }
  return s;
}

// Every connection: TLS record buffers hold the plain text of requests and
// answers (the session token's header, a sign-in's answer) and are wiped
// before release; the store, when this client has one of its own making.
CURLcode prepare_tls(CURL*, void* ssl_ctx, void* store) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  if (store) SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

curl_socket_t open_cloexec(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

FailureKind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return FailureKind::kTls;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::kRefusedUrl;
    default:
      return FailureKind::kOther;
  }
}

}  // namespace

ProxySettings proxy_from_environment() {
  auto vars = base::no_proxy::read_variables(base::no_proxy::process_env());
  ProxySettings p;
  p.https_proxy = vars.https.value_or("");
  p.http_proxy = vars.http.value_or("");
  p.no_proxy = vars.no_proxy.value_or("");
  return p;
}

void prepare_process() { curl_global(); }

bool allowed_target(std::string_view url, bool allow_loopback_http) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  if (iequals(u->scheme(), "https")) return true;
  if (!allow_loopback_http || !iequals(u->scheme(), "http")) return false;
  std::string host = u->host();
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// One request's state, shared by the strand (curl's callbacks) and the awaiting
// coroutine; everything below `m` is guarded by it. The client's running set
// owns its transfers, so a transfer only points back at the client: a transfer
// left in the set when the runtime stops cannot keep the client alive, and the
// client's end cleans it up.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // A body may name a secret (a session to revoke by its token).
  ~Transfer() { platform::wipe(body); }

  std::weak_ptr<Client::Impl> client;
  CURL* easy = nullptr;
  bool own_connection = false;  // on the client's multi of lone streams
  curl_slist* header_list = nullptr;
  std::string body;
  size_t body_off = 0;
  BodyReader reader;
  char errbuf[CURL_ERROR_SIZE] = {};
  int redirects_left = 0;

  std::mutex m;
  uint16_t status = 0;
  Headers headers;
  bool has_location = false;
  bool head_done = false;
  bool finished = false;
  std::optional<Failure> failure;
  std::string buffer;
  bool paused = false;
  std::string version;
  std::optional<Waiter> waiter;

  void wake_locked(Wakeups& w) {
    if (waiter) {
      waiter->wake_locked(w);
      waiter.reset();
    }
  }
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor ex, ClientOptions o)
      : strand(asio::make_strand(ex)), options(std::move(o)), proxy(proxy_from_environment()), pooled(strand),
        lone(strand) {}

  ~Impl() {
    for (Multi* m : {&pooled, &lone})
      for (auto& [s, sock] : m->socks) {
        sock->alive = false;
        boost::system::error_code ec;
        sock->d.cancel(ec);
        sock->d.release();
      }
    for (auto& [e, t] : running) {
      curl_multi_remove_handle(multi_of(*t).handle, e);
      curl_easy_cleanup(e);
      free_header_list(t->header_list);
      t->easy = nullptr;
    }
    for (CURL* e : spare) curl_easy_cleanup(e);
    for (Multi* m : {&pooled, &lone})
      if (m->handle) curl_multi_cleanup(m->handle);
  }

  struct Sock {
    Sock(asio::strand<asio::any_io_executor>& s, int fd) : d(s, fd) {}
    asio::posix::stream_descriptor d;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool alive = true;
  };

  // A curl multi handle with the sockets and the timer it asks for.
  struct Multi {
    explicit Multi(asio::strand<asio::any_io_executor>& s) : timer(s) {}
    Impl* owner = nullptr;
    CURLM* handle = nullptr;
    asio::steady_timer timer;
    std::map<curl_socket_t, std::shared_ptr<Sock>> socks;
    bool timer_armed = false;
    bool kick_posted = false;
  };

  asio::strand<asio::any_io_executor> strand;
  ClientOptions options;
  ProxySettings proxy;
  Store trust;  // none: curl's built-in roots
  // Requests share the connections of `pooled`. A stream that needs a connection
  // of its own runs on `lone`, whose connections nothing else can join: on the
  // shared pool a request sent while the stream's connection was being set up
  // would ride on it, keep it open when the stream is dropped, and the stream's
  // reset could stay unsent, the stream open at the server for as long as the
  // client lives.
  Multi pooled;
  Multi lone;
  std::map<CURL*, std::shared_ptr<Transfer>> running;
  std::atomic<size_t> running_count{0};

  Multi& multi_of(const Transfer& t) { return t.own_connection ? lone : pooled; }
  // Finished easy handles kept for the next transfers: a reset handle costs no
  // allocation, a new one several.
  std::vector<CURL*> spare;
  static constexpr size_t kSpare = 64;

  CURL* take_easy() {
    if (spare.empty()) return curl_easy_init();
    CURL* e = spare.back();
    spare.pop_back();
    return e;
  }
  void give_back(CURL* e) {
    if (spare.size() >= kSpare) {
      curl_easy_cleanup(e);
      return;
    }
    curl_easy_reset(e);
    spare.push_back(e);
  }

  void init() {
    curl_global();
    trust = options.extra_ca_file ? store_with(*options.extra_ca_file) : shared_tls_config();
    for (Multi* m : {&pooled, &lone}) {
      m->owner = this;
      m->handle = curl_multi_init();
      curl_multi_setopt(m->handle, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
      curl_multi_setopt(m->handle, CURLMOPT_SOCKETDATA, m);
      curl_multi_setopt(m->handle, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
      curl_multi_setopt(m->handle, CURLMOPT_TIMERDATA, m);
    }
    curl_multi_setopt(pooled.handle, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // A burst that finds only an idle h2 connection in the pool would otherwise
    // open a connection per transfer; queued ones multiplex once one is up.
    curl_multi_setopt(pooled.handle, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    // One transfer per connection, each closed when its transfer ends.
    curl_multi_setopt(lone.handle, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  }

  // --- curl's callbacks (on the strand, inside curl_multi_socket_action) ---

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* m = static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = m->socks.find(s);
      if (it != m->socks.end()) {
        it->second->alive = false;
        boost::system::error_code ec;
        it->second->d.cancel(ec);
        it->second->d.release();
        m->socks.erase(it);
      }
      return 0;
    }
    auto& sock = m->socks[s];
    if (!sock) sock = std::make_shared<Sock>(m->owner->strand, s);
    sock->what = what;
    m->owner->arm(*m, sock, s);
    return 0;
  }

  // curl asks for a zero timeout on every added transfer: a burst of them is
  // served by one posted action instead of a timer cancelled and re-armed each time.
  // The lambdas hold the client weakly and reach the multi through it: a
  // multi lives as long as its client.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* m = static_cast<Multi*>(userp);
    if (m->timer_armed) {
      m->timer_armed = false;
      m->timer.cancel();
    }
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      if (!m->kick_posted) {
        m->kick_posted = true;
        asio::post(m->owner->strand, [w = m->owner->weak_from_this(), m] {
          auto me = w.lock();
          if (!me) return;
          m->kick_posted = false;
          me->action(*m, CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    m->timer_armed = true;
    m->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    m->timer.async_wait([w = m->owner->weak_from_this(), m](boost::system::error_code ec) {
      if (ec) return;
      auto me = w.lock();
      if (!me) return;
      m->timer_armed = false;
      me->action(*m, CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for the directions curl asked for. The wait is queued before the
  // readiness probe: an edge that came before the wait would otherwise be lost.
  void arm(Multi& multi, const std::shared_ptr<Sock>& sock, curl_socket_t s) {
    auto w = weak_from_this();
    Multi* m = &multi;
    short probe = 0;
    if ((sock->what & CURL_POLL_IN) && !sock->reading) {
      sock->reading = true;
      sock->d.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::bind_executor(strand, [w, m, sock, s](boost::system::error_code ec) {
                           sock->reading = false;
                           auto me = w.lock();
                           if (!me || !sock->alive || ec) return;
                           me->action(*m, s, CURL_CSELECT_IN);
                           if (sock->alive) me->arm(*m, sock, s);
                         }));
      probe |= POLLIN;
    }
    if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->d.async_wait(asio::posix::stream_descriptor::wait_write,
                         asio::bind_executor(strand, [w, m, sock, s](boost::system::error_code ec) {
                           sock->writing = false;
                           auto me = w.lock();
                           if (!me || !sock->alive || ec) return;
                           me->action(*m, s, CURL_CSELECT_OUT);
                           if (sock->alive) me->arm(*m, sock, s);
                         }));
      probe |= POLLOUT;
    }
    if (probe == 0) return;
    pollfd p{s, probe, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      int mask = ((p.revents & (POLLIN | POLLHUP | POLLERR)) ? CURL_CSELECT_IN : 0) |
                 ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0);
      asio::post(strand, [w, m, sock, s, mask] {
        auto me = w.lock();
        if (me && sock->alive) me->action(*m, s, mask);
      });
    }
  }

  void action(Multi& m, curl_socket_t s, int mask) {
    int still = 0;
    curl_multi_socket_action(m.handle, s, mask, &still);
    collect_done(m);
  }

  void collect_done(Multi& m) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.handle, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = running.find(e);
      if (it == running.end()) continue;
      auto t = it->second;
      running.erase(it);
      running_count = running.size();
      finish(t, rc);
    }
  }

  // Takes a transfer out of its multi (a connection of its own is closed by
  // then) and tells its waiter it is over, with `failure` unless one was told.
  void end(const std::shared_ptr<Transfer>& t, std::optional<Failure> failure) {
    curl_multi_remove_handle(multi_of(*t).handle, t->easy);
    give_back(t->easy);
    free_header_list(t->header_list);
    t->easy = nullptr;
    Wakeups w;
    std::lock_guard lk(t->m);
    if (failure && !t->failure) t->failure = std::move(failure);
    t->finished = true;
    t->wake_locked(w);
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    std::optional<Failure> failure;
    if (rc != CURLE_OK)
      failure = Failure{kind_of(rc), t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(rc)};
    end(t, std::move(failure));
  }

  // Removes a transfer nobody waits for any more (on the strand).
  void remove(const std::shared_ptr<Transfer>& t) {
    auto it = running.find(t->easy);
    if (!t->easy || it == running.end()) return;
    running.erase(it);
    running_count = running.size();
    end(t, Failure{FailureKind::kOther, "request cancelled"});
  }

  void abandon(std::shared_ptr<Transfer> t) {
    asio::post(strand, [self = shared_from_this(), t] { self->remove(t); });
  }

  static asio::awaitable<void> remove_on_strand(std::shared_ptr<Impl> self, std::shared_ptr<Transfer> t) {
    self->remove(t);
    co_return;
  }

  void resume(std::shared_ptr<Transfer> t) {
    asio::post(strand, [self = shared_from_this(), t] {
      if (t->easy) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      self->collect_done(self->multi_of(*t));
    });
  }

  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(p, len);
    Wakeups w;
    std::lock_guard lk(t->m);
    if (line.rfind("HTTP/", 0) == 0) {
      t->headers.clear();
      t->has_location = false;
      size_t sp = line.find(' ');
      t->version = std::string(line.substr(5, sp == std::string_view::npos ? 0 : sp - 5));
      if (sp != std::string_view::npos) t->status = static_cast<uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
      return len;
    }
    std::string_view bare = base::ascii::trim(line);
    if (bare.empty()) {
      bool interim = t->status >= 100 && t->status < 200;
      bool followed = t->status >= 300 && t->status < 400 && t->has_location && t->redirects_left > 0;
      if (followed) --t->redirects_left;
      if (!interim && !followed) {
        t->head_done = true;
        t->wake_locked(w);
      }
      return len;
    }
    size_t colon = bare.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(base::ascii::trim(bare.substr(0, colon)));
    std::string value(base::ascii::trim(bare.substr(colon + 1)));
    if (iequals(name, "location")) t->has_location = true;
    t->headers.emplace_back(std::move(name), std::move(value));
    return len;
  }

  static size_t on_write(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    Wakeups w;
    std::lock_guard lk(t->m);
    if (t->buffer.size() >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->head_done = true;
    t->buffer.append(p, len);
    t->wake_locked(w);
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t cap = size * n;
    if (t->reader) {
      auto got = t->reader(buf, cap);
      if (!got) return CURL_READFUNC_ABORT;
      return *got;
    }
    size_t take = std::min(cap, t->body.size() - t->body_off);
    std::memcpy(buf, t->body.data() + t->body_off, take);
    t->body_off += take;
    return take;
  }

  // The one NO_PROXY rule of the project (loopback always direct), not curl's own.
  std::string proxy_for(std::string_view url) const {
    const std::string& px = url.rfind("https:", 0) == 0 ? proxy.https_proxy : proxy.http_proxy;
    if (px.empty()) return px;
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) return px;
    std::optional<std::uint16_t> port;
    if (u->has_port()) port = u->port_number();
    if (base::no_proxy::direct(proxy.no_proxy, u->host_address(), port)) return {};
    return px;
  }

  // Builds the easy handle; none with the failure when the URL is refused.
  std::optional<Failure> configure(Transfer& t, Request& r) {
    t.own_connection = r.own_connection;
    if (options.https_only && !allowed_target(r.url, options.allow_loopback_http))
      return Failure{FailureKind::kRefusedUrl, "only https targets are allowed"};
    CURL* e = take_easy();
    if (!e) return Failure{FailureKind::kOther, "cannot make a transfer"};
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    // Waiting to multiplex only makes sense where h2 may be spoken: an HTTP/1.1
    // client would queue behind busy connections instead of opening one. A
    // stream of its own connection never waits for another.
    if (!options.http1_only && !r.own_connection) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, options.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    const char* protocols = !options.https_only || options.allow_loopback_http ? "http,https" : "https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, options.allow_loopback_http ? "http,https" : "https");
    if (options.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
      t.redirects_left = options.max_redirects;
    }
    auto limit = r.timeout ? r.timeout : options.total_timeout;
    if (limit && limit->count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (r.own_connection) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (r.low_speed) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, r.low_speed->first);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed->second.count()));
    }
    if (trust) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &prepare_tls);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust.get());
    std::string px = proxy_for(r.url);
    curl_easy_setopt(e, CURLOPT_PROXY, px.c_str());  // "" keeps curl off the environment
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");         // decided above

    bool has_content_type = false;
    for (auto& [k, v] : r.headers) {
      has_content_type = has_content_type || iequals(k, "content-type");
      std::string line;
      line.reserve(k.size() + v.size() + 2);
      line += k;
      line += v.empty() ? ":" : ": ";  // empty: curl's own header left out
      line += v;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
      platform::wipe(line);
    }
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    bool has_body = r.body.has_value() || static_cast<bool>(r.body_reader);
    if (r.method == "GET" && !has_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      t.reader = std::move(r.body_reader);
      if (!t.reader) t.body = std::move(*r.body);
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_off_t len = t.reader ? static_cast<curl_off_t>(r.body_length.value_or(0)) : static_cast<curl_off_t>(t.body.size());
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, len);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    return std::nullopt;
  }
};

// --- Response ---

namespace {
void abandon_transfer(const std::shared_ptr<Transfer>& t) {
  if (!t) return;
  if (auto c = t->client.lock()) c->abandon(t);
}

// Removes the transfer and completes once it is gone. Where a wait was
// cancelled, the caller's work ends only after its transfer (so a connection of
// its own) is: a stream given up at shutdown is closed when the shutdown's tasks
// have ended, not some time after. A caller whose wait was cancelled clears its
// cancellation first (else this wait would be refused at once) and throws it
// again afterwards.
asio::awaitable<void> remove_transfer(std::shared_ptr<Transfer> t) {
  auto impl = t->client.lock();
  if (!impl) co_return;
  co_await asio::co_spawn(impl->strand, Client::Impl::remove_on_strand(impl, t), asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> Response::close() {
  auto t = std::move(t_);
  if (t) co_await remove_transfer(std::move(t));
  client_.reset();
}

Response::Response(std::shared_ptr<Transfer> t, uint16_t status, Headers headers, std::string http_version)
    : t_(std::move(t)), status_(status), headers_(std::move(headers)), http_version_(std::move(http_version)) {
  if (t_) client_ = t_->client.lock();
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    abandon_transfer(t_);
    t_ = std::move(o.t_);
    client_ = std::move(o.client_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    http_version_ = std::move(o.http_version_);
  }
  return *this;
}
Response::~Response() { abandon_transfer(t_); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

asio::awaitable<Outcome<std::string>> Response::read_some() {
  auto t = t_;
  if (!t) co_return Outcome<std::string>(Failure{FailureKind::kOther, "the response was closed"});
  for (;;) {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(t->m);
      if (!t->buffer.empty()) {
        std::string out;
        out.swap(t->buffer);
        bool resume = t->paused;
        t->paused = false;
        if (resume)
          if (auto c = t->client.lock()) c->resume(t);
        co_return Outcome<std::string>(std::move(out));
      }
      if (t->finished) {
        if (t->failure) co_return Outcome<std::string>(*t->failure);
        co_return Outcome<std::string>(std::string());
      }
      w.emplace(t->m, std::weak_ptr<void>(t));
      t->waiter = *w;
      w->set_unlink([raw = t.get()] { raw->waiter.reset(); });
    }
    bool woken = co_await w->wait();
    if (!woken) {
      co_await asio::this_coro::reset_cancellation_state();
      co_await remove_transfer(t);
      base::detail::throw_cancelled();
    }
  }
}

asio::awaitable<Outcome<std::string>> Response::read_all(size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return piece;
    if (piece.value().empty()) co_return Outcome<std::string>(std::move(all));
    if (all.size() + piece.value().size() > limit) {
      abandon_transfer(t_);
      co_return Outcome<std::string>(Failure{FailureKind::kOther, fmt::format("response body exceeds {} bytes", limit)});
    }
    if (all.empty()) all = std::move(piece.value());  // a small body comes in one piece
    else all += piece.value();
  }
}

// --- Client ---

std::shared_ptr<Client> Client::make(asio::any_io_executor ex, ClientOptions options) {
  auto impl = std::make_unique<Impl>(std::move(ex), std::move(options));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->init(); }

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }
size_t Client::running() const { return impl_->running_count.load(); }

asio::awaitable<Outcome<Response>> Client::send(Request request) {
  auto t = std::make_shared<Transfer>();
  t->client = impl_;
  auto impl = impl_;
  auto req = std::make_shared<Request>(std::move(request));
  // Configured and added on the strand: curl's handles belong to it. A refused
  // URL finishes the transfer with its failure before anything is sent.
  asio::post(impl->strand, [impl, t, req] {
    auto bad = impl->configure(*t, *req);
    // The values are in the header list now; the request's own copies go.
    wipe_headers(req->headers);
    if (bad) {
      if (t->easy) impl->give_back(t->easy);
      free_header_list(t->header_list);
      t->easy = nullptr;
      Wakeups wk;
      std::lock_guard lk(t->m);
      t->failure = std::move(bad);
      t->finished = true;
      t->wake_locked(wk);
      return;
    }
    impl->running.emplace(t->easy, t);
    impl->running_count = impl->running.size();
    curl_multi_add_handle(impl->multi_of(*t).handle, t->easy);
  });
  for (;;) {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(t->m);
      if (t->finished && t->failure) co_return Outcome<Response>(*t->failure);
      if (t->head_done || t->finished) {
        // The head is complete: later header lines (trailers) are not read.
        Response r(t, t->status, std::move(t->headers), std::move(t->version));
        co_return Outcome<Response>(std::move(r));
      }
      w.emplace(t->m, std::weak_ptr<void>(t));
      t->waiter = *w;
      w->set_unlink([raw = t.get()] { raw->waiter.reset(); });
    }
    bool woken = co_await w->wait();
    if (!woken) {
      co_await asio::this_coro::reset_cancellation_state();
      co_await remove_transfer(t);
      base::detail::throw_cancelled();
    }
  }
}

}  // namespace desktop_core::net::http
