/*
 * Drains the analytics queue over HTTPS: a batch is taken out of `Analytics`, posted as one JSON
 * body, then either settled by the answer or put back by a destructor. The periodic loop runs a
 * pass without a deadline after each wait; the flush runs the same pass on the executor while its
 * caller blocks, with a deadline and a cancellation signal. The queue in `Analytics` is the state
 * they share.
 */
#include "desktop-core/telemetry/sender.h"

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/timeout.h"
#include "base/json/json.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core::telemetry::posthog {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "desktop_core::telemetry::posthog";

namespace {

// Records in flight; back at the front of the queue unless the pass settles them,
// so a pass abandoned mid-request (a cancelled flush, a shutdown) loses nothing.
class InFlight {
 public:
  InFlight(Analytics& a, std::vector<nlohmann::json> records) : a_(a), records_(std::move(records)) {}
  // Runs on an early return, an exception or the destruction of the coroutine frame, so any exit
  // without done() returns the records.
  ~InFlight() {
    if (!settled_) a_.requeue(std::move(records_));
  }
  // A copy would put the same records back twice.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  const std::vector<nlohmann::json>& records() const { return records_; }
  void done() { settled_ = true; }

 private:
  Analytics& a_;
  std::vector<nlohmann::json> records_;
  bool settled_ = false;
};

std::string without(std::string text, const std::string& part) {
  // An empty part is found at position 0 of any text, so the loop below would never end.
  if (part.empty()) return text;
  for (size_t p; (p = text.find(part)) != std::string::npos;) text.replace(p, part.size(), "analytics host");
  return text;
}

}  // namespace

asio::awaitable<void> send_batch(Analytics& analytics, net::http::Client& client, const SenderConfig& config,
                                 base::Clock& clock, std::optional<base::Clock::TimePoint> deadline) {
  if (!config.configured()) co_return;
  const std::string url = "https://" + config.host + "/batch/";
  for (;;) {
    std::vector<nlohmann::json> taken = analytics.take_batch();
    if (taken.empty()) co_return;
    InFlight batch(analytics, std::move(taken));
    size_t count = batch.records().size();
    nlohmann::json body = nlohmann::json::object();
    body["api_key"] = config.api_key;
    // Copied, not moved: `batch` must still hold the records if the post fails.
    body["batch"] = batch.records();
    net::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = base::json::dump_compact(body);
    // Worked out anew for each request: with 2 s in total and a first answer after 1.5 s, the
    // second request gets 500 ms. The cast truncates, so 0.9 ms left counts as none.
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock.now());
      if (left.count() < 1) co_return;  // the records go back with `batch`
      req.timeout = left;
    }
    auto outcome = co_await client.send(std::move(req));
    if (!outcome.ok()) {
      // The whole URL goes first; replacing the host first would break the match and leave the
      // rest of the address in the log.
      std::string why = without(without(outcome.failure().message, url), config.host);
      log(LogLevel::kInfo, kTarget, "analytics: not sent ({}); retrying later", why);
      co_return;
    }
    uint16_t status = outcome.value().status();
    if (status >= 200 && status <= 299) {
      batch.done();
      log(LogLevel::kDebug, kTarget, "analytics: sent {} events", count);
      continue;
    }
    // Settled although refused: put back, these records would head the next batch again and hold
    // up those behind them.
    if (status >= 400 && status <= 499 && status != 429) {
      batch.done();
      log(LogLevel::kWarn, kTarget, "analytics: PostHog refused {} events with {}", count, status);
      continue;
    }
    // Ends the pass instead of looping, since the records return to the front and would be taken
    // again at once. A 302 lands here too.
    log(LogLevel::kInfo, kTarget, "analytics: PostHog answered {}; retrying later", status);
    co_return;
  }
}

asio::awaitable<void> send_loop(std::shared_ptr<Analytics> analytics, std::shared_ptr<net::http::Client> client,
                                SenderConfig config, base::async::CancellationToken token, base::Clock& clock) {
  for (;;) {
    auto fired = token.cancelled();
    bool cancelled = co_await base::async::with_timeout(clock, kSendPeriod, std::move(fired));
    // The second check catches a token that fired just as the wait ran out.
    if (cancelled || token.is_cancelled()) co_return;
    co_await send_batch(*analytics, *client, config, clock);
  }
}

void flush_analytics(std::shared_ptr<Analytics> analytics, std::shared_ptr<net::http::Client> client,
                     SenderConfig config, asio::any_io_executor ex, base::Clock& clock,
                     std::chrono::milliseconds limit) {
  if (!config.configured() || !analytics->enabled() || analytics->queued() == 0) return;
  auto deadline = clock.now() + limit;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Captures nothing and takes its arguments by value, so they live in the coroutine frame even if
  // the pass outlasts this function. The clock is a reference and must outlive the pass.
  auto pass = [](std::shared_ptr<Analytics> a, std::shared_ptr<net::http::Client> c, SenderConfig cfg,
                 base::Clock& k, base::Clock::TimePoint d) -> asio::awaitable<void> {
    co_await send_batch(*a, *c, cfg, k, d);
  };
  std::future<void> done = asio::co_spawn(ex, pass(analytics, client, std::move(config), clock, deadline),
                                          asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  // The request's own limit ends the pass in time; the signal is the backstop
  // for a pass stuck elsewhere. Either way its batch goes back to the queue.
  // This thread blocks for the person quitting: its bound is real time.
  if (done.wait_for(limit + std::chrono::milliseconds(200)) != std::future_status::ready) {
    // Emitted on `ex` because asio's cancellation signals are not thread-safe; the captured
    // pointer keeps the signal alive until then.
    asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
    done.wait_for(std::chrono::seconds(2));
  }
  try {
    // get() would block on an unfinished pass, hence the check; it also rethrows what the pass
    // threw, which is dropped here.
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) done.get();
  } catch (...) {
  }
}

}  // namespace desktop_core::telemetry::posthog
