#pragma once
// Outgoing HTTP of the machine tools (file downloads, picture and session file
// uploads), on the host's one client (`base/http/client.h`: no redirects, only
// http and https, no content decoding, its trust and proxy rules). Each
// transfer runs on a thread of its own; the awaiting task resumes on its
// executor when it ends. When the awaiting task goes away first, the transfer
// is stopped at its next progress report and its callbacks see no more data.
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
#include "base/http/client.h"

namespace runner::machine::http {

// The host's one client; the machine tools add their thread and slot rules.
using base::http::Head;
using base::http::Next;
using base::http::Outcome;
using base::http::perform;
using base::http::Request;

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

}  // namespace runner::machine::http
