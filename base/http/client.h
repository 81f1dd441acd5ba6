#pragma once
// The host's one HTTP client on libcurl: one blocking transfer per call, for
// the machine tools, the updater and crash reports.
// (The desktop core has its own pooled HTTP/2 client.)
//
// Every transfer: only http and https, redirects never followed (a 3xx comes
// back with `redirect_url`), no content decoding, sockets close-on-exec so no
// child inherits them, no signals.
//
// Trust: the system's CA store; `SSL_CERT_FILE` / `SSL_CERT_DIR` replace it
// when set, as for every OpenSSL program; `ca_file` replaces both.
//
// Proxy: unless the request names one, the process environment's
// (`proxy_from_env`): the scheme's variable, then ALL_PROXY, and NO_PROXY as
// `base::no_proxy` reads it (loopback never proxied). libcurl's own reading of
// the variables is never used.
//
// Thread safety: the callbacks of one transfer run on the calling thread, one
// at a time; `perform` may run on many threads at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/no_proxy.h"

namespace base::http {

struct Head {
  long status = 0;
  std::string status_text;  // the status line after the version: "404 Not Found"
  std::map<std::string, std::string> headers;  // lower-case names; a repeated name keeps its first value
  std::optional<std::uint64_t> content_length;
};

// Connections kept open between transfers that share this pool (and their
// name lookups and TLS sessions), so a run of requests to one server reuses one
// connection instead of opening one each. Thread-safe; transfers on many
// threads may share one pool.
class Connections {
 public:
  Connections();
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  void* handle() const { return share_; }

 private:
  void* share_ = nullptr;
  std::mutex locks_[8];  // one per kind of shared data
  static void lock(void*, int data, int, void* self);
  static void unlock(void*, int data, void* self);
};

// What a head callback wants next.
enum class Next { Body, Stop };

struct Request {
  std::string method = "GET";
  std::string url;  // already checked by the caller
  // A header with an empty value is sent empty ("Name;").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;  // none when empty
  long connect_timeout_ms = 15000;
  long total_timeout_ms = 60000;
  // The body, either held whole...
  std::optional<std::string> body;
  // ...or read through `body_reader`, exactly `body_size` bytes (bytes read
  // into the buffer; 0 before `body_size` is a short body).
  std::optional<std::uint64_t> body_size;
  std::function<base::Result<std::size_t>(char* buf, std::size_t cap)> body_reader;
  // A response body longer than this ends the transfer as `TooLarge`; a
  // declared length over it is refused before any of the body.
  std::optional<std::uint64_t> max_body;
  // A proxy URL to use ("" for none) instead of the environment's.
  std::optional<std::string> proxy;
  std::optional<std::string> ca_file;
  // Kept connections to reuse; none: a fresh connection per transfer.
  std::shared_ptr<Connections> connections;
  // Called once the final response head is in (interim 1xx heads skipped).
  std::function<base::Result<Next>(const Head&)> on_head;
  // Every non-empty piece of the response body; without it the body is dropped.
  std::function<base::Result<void>(std::string_view)> on_data;
};

// How a transfer ended.
struct Outcome {
  enum class Kind {
    Done,      // the response came in (or `on_head` stopped it)
    Timeout,   // the time limit ran out, or the stop flag was set
    Connect,   // no connection (refused, unreachable, name not found)
    Failed,    // any other transport failure (TLS included)
    Callback,  // a callback failed; `error` holds its error
    TooLarge,  // the body was longer than `max_body`
  };
  Kind kind = Kind::Done;
  bool head_seen = false;  // the head callback ran
  Head head;
  std::string redirect_url;  // the absolute URL a redirect names
  std::string detail;        // libcurl's description of a transport failure
  std::string explained;     // libcurl's longer account of it (or `detail`)
  base::Error error;
};

// Runs one transfer on the calling thread.
// `stop`, when given and set, ends it at the next progress report as a timeout.
Outcome perform(const Request& request, const std::atomic<bool>* stop = nullptr);


using base::no_proxy::EnvLookup;
using base::no_proxy::process_env;

// The proxy for a connection to `host`:`port` (`tls` for https and wss), as
// the variable holds it, or none: HTTPS_PROXY / https_proxy (HTTP_PROXY /
// http_proxy without TLS), then ALL_PROXY / all_proxy, unless NO_PROXY /
// no_proxy sends the host direct.
std::optional<std::string> proxy_from_env(bool tls, std::string_view host, std::uint16_t port,
                                          const EnvLookup& env = process_env());

}  // namespace base::http
