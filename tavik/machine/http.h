#pragma once
// Outgoing HTTP of the machine tools (file downloads, picture and session file
// uploads), on libcurl. Redirects are never followed, only http and https are
// spoken, and no content decoding is applied. Each transfer runs on a thread
// of its own; the awaiting task resumes on its executor when it ends. When the
// awaiting task goes away first, the transfer is stopped at its next progress
// report and its callbacks see no more data.
//
// Trust: the system's CA store; `SSL_CERT_FILE` / `SSL_CERT_DIR` replace it
// when set, as for every OpenSSL program. Proxies from the environment are
// used, except for localhost, 127.0.0.1 and [::1].
//
// Thread safety: the callbacks of one transfer run on its thread, one at a
// time; `run` may be called from any task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/sync.h"
#include "base/error.h"

namespace tavik::machine::http {

struct Head {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; a repeated name keeps its first value
  std::optional<std::uint64_t> content_length;
};

// What a head callback wants next.
enum class Next { Body, Stop };

struct Request {
  std::string method = "GET";
  std::string url;  // already checked by the caller
  std::vector<std::pair<std::string, std::string>> headers;
  long connect_timeout_ms = 15000;
  long total_timeout_ms = 60000;
  // A request body of exactly `body_size` bytes, read through `body`
  // (bytes read into the buffer; 0 before `body_size` is a short body).
  std::optional<std::uint64_t> body_size;
  std::function<base::Result<std::size_t>(char* buf, std::size_t cap)> body;
  // Called once the final response head is in (interim 1xx heads skipped).
  std::function<base::Result<Next>(const Head&)> on_head;
  // Every non-empty piece of the response body.
  std::function<base::Result<void>(std::string_view)> on_data;
};

// How a transfer ended.
struct Outcome {
  enum class Kind {
    Done,      // the response came in (or `on_head` stopped it)
    Timeout,   // the time limit ran out
    Connect,   // no connection (refused, unreachable, name not found)
    Failed,    // any other transport failure (TLS included)
    Callback,  // a callback failed; `error` holds its error
  };
  Kind kind = Kind::Done;
  bool head_seen = false;  // the head callback ran
  Head head;
  std::string detail;  // libcurl's description of a transport failure
  base::Error error;
};

// Runs one transfer on the calling thread.
// `stop`, when given and set, ends it at the next progress report as a timeout.
Outcome perform(const Request& request, const std::atomic<bool>* stop = nullptr);

// At most this many transfers run at once in the process; more wait their turn.
inline constexpr std::size_t kMaxTransfers = 32;
base::async::Semaphore& transfer_slots();

// Runs `work` on a thread of its own and resumes with its answer. When the
// awaiting task goes away first, `stop` is set; `work` owns what it touches.
template <typename T>
boost::asio::awaitable<T> on_own_thread(std::function<T(const std::atomic<bool>& stop)> work) {
  struct Shared {
    std::function<T(const std::atomic<bool>&)> work;
    std::atomic<bool> stop{false};
  };
  auto shared = std::make_shared<Shared>();
  shared->work = std::move(work);
  base::async::Permit slot = co_await transfer_slots().acquire(1);
  auto [tx, rx] = base::async::oneshot<T>();
  std::thread([shared, tx = std::move(tx), slot = std::move(slot)]() mutable {
    tx.send(shared->work(shared->stop));
    slot.release();
  }).detach();
  struct StopOnDrop {
    std::shared_ptr<Shared> s;
    ~StopOnDrop() { s->stop.store(true); }
  } guard{shared};
  auto out = co_await rx.wait();
  co_return std::move(*out);  // the thread always answers
}

// Runs one transfer on a thread of its own; the request's callbacks must own
// what they touch.
boost::asio::awaitable<Outcome> run(Request request);

// Whether `url` (already known to be a valid URL) speaks plain http.
bool is_plain_http(std::string_view url);

}  // namespace tavik::machine::http
