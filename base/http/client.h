#pragma once
// The host's one HTTP client on libcurl: one blocking transfer per call, for
// the machine tools, the updater, the long-poll hub link and crash reports.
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
#include <thread>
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

// Transfers side by side on one long-lived thread of their own (a `Multi`
// that the thread drives): a run of short requests pays no thread start each, and one
// transfer may wait for long (a long poll) while others come and go beside it.
// Thread-safe. The thread starts with the first transfer; destruction stops
// the transfers still running (as timeouts) and waits for the thread.
class Runner {
 public:
  using Done = std::function<void(Outcome)>;
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Starts `request`; `done` gets its outcome on the runner's thread (or on the
  // caller's, when the runner is ending). `request` and `stop` must stay valid
  // until then. A set `stop` ends the transfer as a timeout: at once after
  // `wake()`, else within a second.
  void start(const Request& request, const std::atomic<bool>* stop, Done done);
  void wake();

 private:
  struct State;
  std::shared_ptr<State> s_;
  std::thread thread_;
};

// Transfers side by side on the caller's own event loop, with no thread of
// their own: a libcurl multi handle driven by socket readiness. A transfer's
// request goes out within `start`, and its outcome comes on the thread that
// found its socket ready, so an answer is read, and the next request sent,
// with no hand-over between threads.
// The URLs of recent transfers are kept parsed, so a run of requests to one
// server parses its URL once, and the libcurl handles of ended transfers are
// kept (reset, so nothing of one request reaches the next) for the next ones.
// Not thread-safe: every call, destruction included, on one thread (or strand)
// at a time. `done` may run within any of them, `start` included, and must
// not call back into the same `Multi`.
class Multi {
 public:
  using Done = std::function<void(Outcome)>;
  // `timer(ms)` asks the loop to call `timeout()` once `ms` have passed,
  // replacing the request before it; -1 withdraws it. It runs within the calls
  // below and must not call back either.
  explicit Multi(std::function<void(long ms)> timer);
  ~Multi();  // the transfers still running end as timeouts
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  // Readable whenever a transfer's socket is ready: the loop then calls
  // `ready()`. -1 when libcurl could not be loaded (every start then fails).
  int fd() const;
  // As `Runner::start`; a set `stop` takes effect at the next `stop_flagged()`.
  void start(const Request& request, const std::atomic<bool>* stop, Done done);
  void ready();
  void timeout();
  // Ends the transfers whose stop flag is set, at once.
  void stop_flagged();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

using base::no_proxy::EnvLookup;
using base::no_proxy::process_env;

// The proxy for a connection to `host`:`port` (`tls` for https and wss), as
// the variable holds it, or none: HTTPS_PROXY / https_proxy (HTTP_PROXY /
// http_proxy without TLS), then ALL_PROXY / all_proxy, unless NO_PROXY /
// no_proxy sends the host direct.
std::optional<std::string> proxy_from_env(bool tls, std::string_view host, std::uint16_t port,
                                          const EnvLookup& env = process_env());

}  // namespace base::http
