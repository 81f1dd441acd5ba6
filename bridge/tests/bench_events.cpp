// The events benchmark's emitter, compiled into the test module only.
//
// Thread safety: the body runs on the runtime; the counting listeners are
// called from the core's forwarders under their own mutex.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/methods.h"
#include "desktop-core/kernel/kernel.h"

namespace corvane_bridge {
namespace {

// ---- the events benchmark's emitter (test module only) ----------------------
//
// `__benchEvents(core, events, topics, counting)` sends `events` conversation
// events spread over `topics` topics into the core's UI channel, in bursts with
// a short pause, to whatever listeners are registered; with `counting` > 0 it
// also registers that many plain C++ counting listeners for the run, the
// baseline on the same forwarder. Answers {firstRev, sentAtNs, countedAtNs,
// countedRevs}: send and receive instants on the monotonic clock.

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class CountingListener final : public dc::ui_events::UiListener {
 public:
  dc::ui_events::ListenerAnswer deliver(std::string text) override {
    int64_t at = monotonic_ns();
    uint64_t rev = 0;
    constexpr std::string_view kRev = "{\"rev\":";
    if (text.starts_with(kRev)) std::from_chars(text.data() + kRev.size(), text.data() + text.size(), rev);
    std::lock_guard lk(m);
    got.emplace_back(rev, at);
    return dc::ui_events::ListenerAnswer::kQueued;
  }
  std::mutex m;
  std::vector<std::pair<uint64_t, int64_t>> got;
};

struct BenchRun {
  uint64_t first = 0;
  std::vector<double> sent_at;
  std::vector<double> counted_at;
  std::vector<double> counted_revs;
};

asio::awaitable<Settled> bench_events_body(std::shared_ptr<Native> n, uint32_t events, uint32_t topics,
                                           uint32_t counting) {
  constexpr uint32_t kBurst = 100;
  auto kernel = n->core->kernel;
  auto shared = kernel->shared();
  std::vector<std::shared_ptr<CountingListener>> listeners;
  std::vector<base::async::Task> tasks;
  for (uint32_t i = 0; i < counting; ++i) {
    listeners.push_back(std::make_shared<CountingListener>());
    tasks.push_back(kernel->add_listener(listeners.back()));
  }
  co_await shared->deps.clock->sleep(std::chrono::milliseconds(20));  // the forwarders are subscribed
  auto run = std::make_shared<BenchRun>();
  run->sent_at.reserve(events);
  std::vector<std::string> names;
  for (uint32_t t = 0; t < topics; ++t) names.push_back("group:t" + std::to_string(t));
  for (uint32_t i = 0; i < events; ++i) {
    shared->emit_next([&](uint64_t rev) {
      if (i == 0) run->first = rev;
      size_t at = rev - run->first;
      if (at >= run->sent_at.size()) run->sent_at.resize(at + 1, std::numeric_limits<double>::quiet_NaN());
      run->sent_at[at] = double(monotonic_ns());
      return dc::ui_events::UiEventItem::for_conversation(rev, names[i % topics],
                                                          dc::ui_events::UiEventKind::kMessagesChanged);
    });
    if ((i + 1) % kBurst == 0) co_await shared->deps.clock->sleep(std::chrono::milliseconds(1));
  }
  co_await shared->deps.clock->sleep(std::chrono::milliseconds(300));  // the last batches
  for (auto& t : tasks) t.abort();
  for (auto& l : listeners) {
    std::lock_guard lk(l->m);
    for (const auto& [rev, at] : l->got) {
      run->counted_revs.push_back(double(rev));
      run->counted_at.push_back(double(at));
    }
  }
  co_return Settled::value([run](napi_env env) {
    auto array = [env](const std::vector<double>& v) {
      napi_value buf = nullptr;
      void* data = nullptr;
      js::check(napi_create_arraybuffer(env, v.size() * sizeof(double), &data, &buf), "bench array");
      if (!v.empty()) std::memcpy(data, v.data(), v.size() * sizeof(double));
      napi_value out = nullptr;
      js::check(napi_create_typedarray(env, napi_float64_array, v.size(), buf, 0, &out), "bench array");
      return out;
    };
    napi_value o = nullptr;
    js::check(napi_create_object(env, &o), "bench result");
    napi_set_named_property(env, o, "firstRev", js::number(env, double(run->first)));
    napi_set_named_property(env, o, "sentAtNs", array(run->sent_at));
    napi_set_named_property(env, o, "countedAtNs", array(run->counted_at));
    napi_set_named_property(env, o, "countedRevs", array(run->counted_revs));
    return o;
  });
}


}  // namespace

napi_value bench_events(Ctx& c, std::shared_ptr<Native> n, uint32_t events, uint32_t topics, uint32_t counting) {
  events = std::min<uint32_t>(events, 10'000'000);
  topics = std::clamp<uint32_t>(topics, 1, 1'000'000);
  counting = std::min<uint32_t>(counting, 64);
  // The core passed in stays alive while the run lasts.
  return start_promise(c.env, c.call.args[0], bench_events_body(std::move(n), events, topics, counting));
}

}  // namespace corvane_bridge
