#pragma once
// HTTP clients on libcurl, driven by Asio: multi handles on
// `curl_multi_socket_action`, their sockets watched by Asio descriptors and their
// timers by Asio timers, all on the client's strand. Each request is one
// transfer that a coroutine awaits; cancelling the wait (an Asio `||`, a task
// stop) removes the transfer before the wait ends, dropping the response
// removes it soon after. Concurrent requests to
// one origin share one HTTP/2 connection (PIPEWAIT); a request that asks for a
// connection of its own gets one that no other transfer can join. Response
// bodies stream: a reader that falls behind pauses the transfer instead of
// buffering without end.
//
// TLS: the system store as the host trusts it (base/trust.h: SSL_CERT_FILE and
// SSL_CERT_DIR replace OpenSSL's compiled-in file and directory), read when a
// client is built and shared with the later ones until the settings or the files
// change, else curl's built-in CA bundle. A test CA is added
// only through `ClientOptions::extra_ca_file`. Proxies come from the proxy variables in
// either case, read here when the client is built (curl itself would ignore
// `HTTP_PROXY`).
//
// Thread safety: a `Client` and its `Response`s may be used from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <variant>

namespace desktop_core::net::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Redirects followed; 0 follows none (a 3xx is the response).
  int max_redirects = 0;
  // Limit on each request, from connecting until its body has been read.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool http1_only = false;
  // Trusted in addition to the system store: the test CA. Never a way to turn
  // verification off.
  std::optional<std::filesystem::path> extra_ca_file;
  // Targets must be https (uploads, storage). Redirects are https only for every client.
  bool https_only = false;
  // Lets http:// reach loopback addresses where https is required (tests' plain storage).
  bool allow_loopback_http = false;
};

// The proxy settings the client applies, from the environment.
struct ProxySettings {
  std::string https_proxy;  // empty: none
  std::string http_proxy;
  std::string no_proxy;
};
ProxySettings proxy_from_environment();

// Where a request body comes from: the whole text, or a reader that fills the
// buffer and answers the byte count (0 at the end, none on a read failure).
// A reader is called on the client's strand and must not block for long.
using BodyReader = std::function<std::optional<size_t>(char* buf, size_t cap)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // a header with an empty value removes one curl would add
  std::optional<std::string> body;
  BodyReader body_reader;             // used instead of `body` when set
  std::optional<uint64_t> body_length;  // with a reader: sent as the length
  // Overrides the client's total limit for this request; zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  // Abort when fewer than `bytes_per_second` pass for the whole period.
  std::optional<std::pair<long, std::chrono::seconds>> low_speed;
  // A long-lived stream gets a connection of its own, carrying nothing else and
  // closed as the stream is removed: an HTTP/2 stream given up on a shared
  // connection could stay open at the server until that connection is next used.
  bool own_connection = false;
};

enum class FailureKind { kConnect, kTimeout, kTls, kOther, kRefusedUrl };

struct Failure {
  FailureKind kind = FailureKind::kOther;
  std::string message;
};

// A value or the transport failure that stopped it.
template <typename T>
class Outcome {
 public:
  Outcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Outcome(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

class Transfer;

// The answer's head, with its body still to read. It keeps its client's
// handles alive, so a body can be read after the client itself was dropped
// (an account client rebuilt while the call was under way).
class Response {
 public:
  Response(std::shared_ptr<Transfer> t, uint16_t status, Headers headers, std::string http_version);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // an unread body is abandoned and its transfer removed

  uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The first value of a header (name without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  const std::string& http_version() const { return http_version_; }  // "2" or "1.1"

  // The next piece of the body; an empty string at its end; or the transport failure.
  boost::asio::awaitable<Outcome<std::string>> read_some();
  // The whole body, refused beyond `limit` bytes.
  boost::asio::awaitable<Outcome<std::string>> read_all(size_t limit);
  // Gives up the rest of the body and completes once the transfer is removed
  // (a connection of its own closed). The response is empty afterwards. A read
  // or send whose wait is cancelled does the same before it ends.
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<Transfer> t_;
  std::shared_ptr<void> client_;
  uint16_t status_ = 0;
  Headers headers_;
  std::string http_version_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> make(boost::asio::any_io_executor ex, ClientOptions options);
  ~Client();

  // Sends and waits for the final response head.
  boost::asio::awaitable<Outcome<Response>> send(Request request);

  const ClientOptions& options() const;
  // Transfers still running (for tests of cancellation).
  size_t running() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Sets up the process's curl once: its memory and HTTP/2's wiped before they
// are freed. Client::make calls it; a process that may use curl elsewhere
// (the module: crash reports) calls it first, before any transfer.
void prepare_process();

// Whether a target URL may be used: https, or http to loopback when allowed.
bool allowed_target(std::string_view url, bool allow_loopback_http);

}  // namespace desktop_core::net::http
