/*
 * Runs one HTTP request to its end on a libcurl handle made for that call and reports how it
 * ended. perform builds a Live on its stack, prepare puts the request's settings into the handle,
 * libcurl calls back into the on_ functions while it runs, and conclude turns its result code into
 * an Outcome. A callback can only tell libcurl to abort, so the reason travels beside it in
 * Transfer. Between transfers the loaded library stays, and so does what a Connections pool
 * shares. lib() may be used only after curl_lib() has returned non-null.
 */
#include "base/http/client.h"

#include "base/http/curl_lib.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/files/unique_fd.h"
#include "base/no_proxy.h"
#include "base/trust.h"
#include "base/shared_lib.h"

namespace base::http {

namespace {

// A response head larger than this is no head we want to keep.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// Both counters run over the whole transfer: a new head doesn't reset them, so interim 1xx heads,
// status lines and blank lines count too.
constexpr std::size_t kMaxHeadLines = 512;

// Only after `curl_lib()` answered with the library.
const CurlLib& lib() { return *curl_lib(); }

// What the callbacks of one transfer share. libcurl reports an aborting callback only as a general
// error code, so a callback with a reason to stop leaves it here, in a flag or in out.kind, for
// conclude to read.
struct Transfer {
  const Request* req;
  const std::atomic<bool>* stop;
  CURL* curl = nullptr;
  Outcome out;
  std::size_t head_bytes = 0;
  std::size_t head_lines = 0;
  std::uint64_t received = 0;
  bool stopped_by_head = false;
  bool stopped_by_flag = false;
  bool body_failed = false;
  bool too_large = false;

  bool stopping() const { return stop && stop->load(); }

  // Returns false to abort the transfer.
  bool finish_head() {
    long code = 0;
    lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    out.head.status = code;
    if (auto it = out.head.headers.find("content-length"); it != out.head.headers.end()) {
      const std::string& v = it->second;
      // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. A larger
      // number of twenty digits is held at that value by strtoull, and a sign, a blank or a list
      // such as "5, 5" leaves content_length unset.
      if (!v.empty() && v.size() <= 20 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out.head.content_length = std::strtoull(v.c_str(), nullptr, 10);
    }
    // Set before on_head runs, and even when there is none, so that on_body and conclude don't
    // finish the same head a second time.
    out.head_seen = true;
    if (!req->on_head) return true;
    auto next = req->on_head(out.head);
    if (!next) {
      out.kind = Outcome::Kind::Callback;
      out.error = std::move(next).error();
      return false;
    }
    if (*next == Next::Stop) {
      stopped_by_head = true;
      return false;
    }
    return true;
  }
};

// libcurl calls this once per header line, line end included. Returning anything but len aborts
// the transfer, which conclude reports as Failed when no reason was left in Transfer, as for a
// head over the limits.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->stopping()) {
    t->stopped_by_flag = true;
    return 0;
  }
  t->head_bytes += len;
  if (t->head_bytes > kMaxHeadBytes || ++t->head_lines > kMaxHeadLines) return 0;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after a 1xx, or the first one).
    t->out.head = Head{};
    // "HTTP/1.1 404 Not Found" gives "404 Not Found"; a status line without a blank leaves
    // status_text empty.
    std::string_view status_line = base::ascii::trim(line);
    auto sp = status_line.find(' ');
    if (sp != std::string_view::npos) t->out.head.status_text = std::string(base::ascii::trim(status_line.substr(sp + 1)));
    return len;
  }
  if (base::ascii::trim(line).empty()) {
    long code = 0;
    lib().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;
    return t->finish_head() ? len : 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = base::ascii::lower(base::ascii::trim(line.substr(0, colon)));
  std::string value(base::ascii::trim(line.substr(colon + 1)));
  t->out.head.headers.emplace(std::move(name), std::move(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->stopping()) {
    t->stopped_by_flag = true;
    return 0;
  }
  if (!t->out.head_seen && !t->finish_head()) return 0;
  // The check comes before delivery, so on_data never gets more than max_body bytes in total. With
  // a limit of 10 and 8 bytes received, a piece of 3 makes 11 and is dropped whole.
  if (t->req->max_body && t->received + len > *t->req->max_body) {
    t->too_large = true;
    return 0;
  }
  t->received += len;
  if (len == 0 || !t->req->on_data) return len;
  auto r = t->req->on_data(std::string_view(data, len));
  if (!r) {
    t->out.kind = Outcome::Kind::Callback;
    t->out.error = std::move(r).error();
    return 0;
  }
  return len;
}

// Feeds the request body to libcurl. A result of 0 means the body is over, so a failing reader
// must give CURL_READFUNC_ABORT instead.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopping()) {
    t->stopped_by_flag = true;
    return CURL_READFUNC_ABORT;
  }
  auto r = t->req->body_reader(buf, size * n);
  if (!r) {
    t->body_failed = true;
    t->out.error = std::move(r).error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// libcurl calls this about once a second even when no bytes move, which lets the stop flag end a
// connect or a wait that reaches none of the other callbacks. Non-zero aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopping()) {
    t->stopped_by_flag = true;
    return 1;
  }
  return 0;
}

// Sockets are never inherited by the processes the host starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { lib().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { lib().url_cleanup(u); }
};

// The environment's proxy for `url`, or "" for none.
std::string env_proxy_for(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(lib().url());
  if (!u || lib().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  auto part = [&](CURLUPart which, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (lib().url_get(u.get(), which, &v, flags) == CURLUE_OK && v) out = v;
    lib().free(v);
    return out;
  };
  std::string scheme = base::ascii::lower(part(CURLUPART_SCHEME, 0));
  std::string host = part(CURLUPART_HOST, 0);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // With CURLU_DEFAULT_PORT a URL without a port gives its scheme's, 443 for https, so NO_PROXY
  // entries with a port can match.
  std::string port_text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned long port = std::strtoul(port_text.c_str(), nullptr, 10);
  // Without this the cast below would wrap: 65616 would become 80.
  if (port > 65535) port = 0;
  auto p = proxy_from_env(scheme == "https", host, static_cast<std::uint16_t>(port));
  return p ? *p : std::string();
}

}  // namespace

Connections::Connections() {
  if (!curl_lib()) return;  // every transfer then fails with the reason
  CURLSH* sh = lib().share_init();
  if (!sh) return;
  lib().share_setopt(sh, CURLSHOPT_LOCKFUNC, &Connections::lock);
  lib().share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Connections::unlock);
  // The lock callbacks get this object's address back as their user pointer, so a pool must stay
  // where it was built.
  lib().share_setopt(sh, CURLSHOPT_USERDATA, this);
  lib().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  lib().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  lib().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = sh;
}

Connections::~Connections() {
  // This runs before the members are destroyed, so locks_ still exists if libcurl locks during the
  // cleanup. No transfer may be using the share by then; a Request holds its pool through a
  // shared_ptr.
  if (share_) lib().share_cleanup(static_cast<CURLSH*>(share_));
}

// data names the kind of shared data, so DNS lookups don't wait for the connection cache. Shared
// and exclusive access both take the mutex exclusively, and the modulo keeps the index within the
// eight mutexes.
void Connections::lock(void*, int data, int, void* self) {
  static_cast<Connections*>(self)->locks_[static_cast<unsigned>(data) % 8].lock();
}
void Connections::unlock(void*, int data, void* self) {
  static_cast<Connections*>(self)->locks_[static_cast<unsigned>(data) % 8].unlock();
}

std::optional<std::string> proxy_from_env(bool tls, std::string_view host, std::uint16_t port,
                                          const EnvLookup& env) {
  auto vars = base::no_proxy::read_variables(env);
  std::optional<std::string> value = tls ? vars.https : vars.http;
  if (!value) return std::nullopt;
  if (base::no_proxy::direct(vars.no_proxy.value_or(""), host, port)) return std::nullopt;
  return value;
}

namespace {

// What one transfer holds while libcurl runs it.
struct Live {
  // The handle keeps raw pointers to t, err and the header list, so a Live must not move once
  // prepare has run.
  Transfer t;
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string proxy;
  char err[CURL_ERROR_SIZE] = {0};
};

// Sets the handle up for its request; false (and the outcome set) when there is none.
bool prepare(Live& live) {
  const Request& req = *live.t.req;
  std::string why;
  if (!curl_lib(&why)) {
    live.t.out.kind = Outcome::Kind::Callback;
    live.t.out.error = base::Error("no HTTP client", base::Error(why));
    return false;
  }
  live.curl.reset(lib().easy_init());
  if (!live.curl) {
    live.t.out.kind = Outcome::Kind::Callback;
    live.t.out.error = base::Error("no HTTP client");
    return false;
  }
  live.t.curl = live.curl.get();
  CURL* c = live.curl.get();
  lib().easy_setopt(c, CURLOPT_ERRORBUFFER, live.err);
  lib().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
  // The proxy is ours to choose: an empty one turns libcurl's variables off.
  live.proxy = req.proxy ? *req.proxy : env_proxy_for(req.url);
  lib().easy_setopt(c, CURLOPT_PROXY, live.proxy.c_str());
  // An empty list overrides the no_proxy variable too. NO_PROXY was already applied in
  // env_proxy_for, and a proxy named by the request is used as given.
  lib().easy_setopt(c, CURLOPT_NOPROXY, "");
  if (!req.user_agent.empty()) lib().easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  if (req.ca_file) {
    lib().easy_setopt(c, CURLOPT_CAINFO, req.ca_file->c_str());
  } else {
    if (auto file = base::trust::cert_file()) lib().easy_setopt(c, CURLOPT_CAINFO, file->c_str());
    if (auto dir = base::trust::cert_dir()) lib().easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
  }
  if (req.connections && req.connections->handle()) lib().easy_setopt(c, CURLOPT_SHARE, req.connections->handle());
  if (req.max_body) lib().easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body));

  auto add = [&](const std::string& line) {
    live.headers.reset(lib().slist_append(live.headers.release(), line.c_str()));
  };
  // In libcurl's syntax "Name;" sends an empty header, while "Name:" would remove it.
  for (const auto& [name, value] : req.headers) add(value.empty() ? name + ";" : name + ": " + value);

  if (req.body_reader) {
    // PUT uses libcurl's upload mode; any other method with a reader runs as a POST, with only the
    // method word replaced.
    if (req.method == "PUT") {
      lib().easy_setopt(c, CURLOPT_UPLOAD, 1L);
      lib().easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size.value_or(0)));
    } else {
      lib().easy_setopt(c, CURLOPT_POST, 1L);
      lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size.value_or(0)));
      if (req.method != "POST") lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    lib().easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    lib().easy_setopt(c, CURLOPT_READDATA, &live.t);
    // An empty Expect removes the header libcurl may add itself, with the wait for a 100 Continue
    // that comes with it.
    add("Expect:");
  } else if (req.body) {
    // libcurl doesn't copy these bytes, so req.body must stay unchanged until the transfer ends.
    // The size is given explicitly because the body may contain zero bytes.
    lib().easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.method != "POST") lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Set after the last add, which may have changed the list's head.
  if (live.headers) lib().easy_setopt(c, CURLOPT_HTTPHEADER, live.headers.get());
  lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib().easy_setopt(c, CURLOPT_HEADERDATA, &live.t);
  lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib().easy_setopt(c, CURLOPT_WRITEDATA, &live.t);
  lib().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib().easy_setopt(c, CURLOPT_XFERINFODATA, &live.t);
  return true;
}

// The outcome of a transfer that libcurl ended with `rc`.
Outcome conclude(Live& live, CURLcode rc) {
  Transfer& t = live.t;
  CURL* c = live.curl.get();
  if (rc == CURLE_OK) {
    if (!t.out.head_seen) t.finish_head();
    if (t.out.kind == Outcome::Kind::Callback) return std::move(t.out);
    t.out.kind = Outcome::Kind::Done;
    char* redirect = nullptr;
    if (lib().easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) t.out.redirect_url = redirect;
    return std::move(t.out);
  }
  // The order of these checks matters: an abort by a callback reaches here as a plain libcurl
  // error, so the recorded reasons are read before rc. A stop by on_head is a success, though
  // without a redirect_url.
  if (t.out.kind == Outcome::Kind::Callback) return std::move(t.out);
  if (t.stopped_by_head) {
    t.out.kind = Outcome::Kind::Done;
    return std::move(t.out);
  }
  t.out.detail = lib().easy_strerror(rc);
  t.out.explained = live.err[0] ? live.err : t.out.detail;
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    t.out.kind = Outcome::Kind::TooLarge;
    return std::move(t.out);
  }
  if (t.body_failed) {
    t.out.kind = Outcome::Kind::Failed;
    t.out.detail = fmt::format("{:#}", t.out.error);
    return std::move(t.out);
  }
  if (t.stopped_by_flag || rc == CURLE_OPERATION_TIMEDOUT) {
    t.out.kind = Outcome::Kind::Timeout;
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    t.out.kind = Outcome::Kind::Connect;
  } else {
    t.out.kind = Outcome::Kind::Failed;
  }
  return std::move(t.out);
}

}  // namespace

Outcome perform(const Request& req, const std::atomic<bool>* stop) {
  Live live{Transfer{&req, stop}};
  if (!prepare(live)) return std::move(live.t.out);
  return conclude(live, lib().easy_perform(live.curl.get()));
}

const CurlLib* curl_lib(std::string* why) {
  struct Loaded {
    CurlLib lib{};
    std::string error;
    Loaded() {
      CurlLib& l = lib;
      error = base::load_library(
          "libcurl.so.4",
          {base::slot("curl_global_init", l.global_init), base::slot("curl_easy_init", l.easy_init),
           base::slot("curl_easy_setopt", l.easy_setopt), base::slot("curl_easy_getinfo", l.easy_getinfo),
           base::slot("curl_easy_perform", l.easy_perform), base::slot("curl_easy_cleanup", l.easy_cleanup),
           base::slot("curl_easy_strerror", l.easy_strerror), base::slot("curl_share_init", l.share_init),
           base::slot("curl_share_setopt", l.share_setopt), base::slot("curl_share_cleanup", l.share_cleanup),
           base::slot("curl_slist_append", l.slist_append), base::slot("curl_slist_free_all", l.slist_free_all),
           base::slot("curl_url", l.url), base::slot("curl_url_set", l.url_set), base::slot("curl_url_get", l.url_get),
           base::slot("curl_url_cleanup", l.url_cleanup), base::slot("curl_free", l.free)});
      if (error.empty() && l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "libcurl.so.4: global init failed";
    }
  };
  // The static is initialised once even when threads race for it, and a failed load is kept as
  // well: later calls return null with the same reason without trying again.
  static const Loaded* loaded = new Loaded();  // never unloaded: transfers may run at exit
  if (!loaded->error.empty()) {
    if (why) *why = loaded->error;
    return nullptr;
  }
  return &loaded->lib;
}

}  // namespace base::http
