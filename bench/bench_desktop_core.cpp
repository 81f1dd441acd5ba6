// Desktop core: the UI event forwarder against a bare receive loop on the same broadcast, the
// event and reply writers against nlohmann's dump of the same value, and the caller context
// reader against nlohmann's parse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/task.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/forwarder.h"
#include "desktop-core/kernel/reply.h"

using namespace desktop_core;
using namespace desktop_core::ui_events;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Revisions run from 1 to this number, and it also divides the counters in both channel
// benchmarks, so what is sent and what is reported stay in step.
constexpr size_t kItems = 100'000;

// Send times by revision, so a listener can tell each item's latency.
struct Stamps {
  // Indexed by revision, so slot 0 stays unused. The vector has its full size before any listener
  // exists and is not resized, so references into it stay valid while the pool's threads read it.
  std::vector<Clock::time_point> sent = std::vector<Clock::time_point>(kItems + 2);
};

// The counters are plain fields: every forwarder gets a listener of its own, and the benchmark
// reads them only after that forwarder's task is done. Sharing one listener between forwarders
// would need atomics or a lock.
class CountingListener final : public UiListener {
 public:
  explicit CountingListener(const Stamps& s) : stamps_(s) {}
  ListenerAnswer deliver(std::string text) override {
    ++delivered;
    // "{"rev":N,...": the revision sits right after the opening.
    uint64_t rev = 0;
    // In `{"rev":42,` the opening takes indexes 0 to 6, so the digits start at 7: rev becomes 4,
    // then 42, and the comma ends the loop. A text with no digit there leaves rev at 0.
    for (size_t i = 7; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) rev = rev * 10 + (text[i] - '0');
    // The range check keeps the index inside the stamps. A text outside it still counts as
    // delivered but gives no latency, and a text gives at most one sample, for the revision it
    // carries.
    if (rev > 0 && rev <= kItems) latencies_us.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - stamps_.sent[rev]).count());
    return ListenerAnswer::kQueued;
  }
  uint64_t delivered = 0;
  std::vector<int64_t> latencies_us;

 private:
  // Held by reference, so the stamps must outlive the listener. BM_Forwarder declares them before
  // its listeners and waits for the forwarders to end.
  const Stamps& stamps_;
};

// Sends the items in bursts with short pauses, as producers of a busy account would.
void produce(UiChannel& ch, Stamps& st, size_t topics) {
  // Counting starts at 1 because deliver() takes revision 0 to mean that none was found.
  for (size_t i = 1; i <= kItems; ++i) {
    // The stamp has to be written before the send: once the item is in the channel, a listener on
    // another thread may read this slot.
    st.sent[i] = Clock::now();
    // With 50 topics a burst of 256 items hits each topic five or six times; with 5000 topics no
    // topic repeats within a burst. That is the difference the first benchmark argument makes. It
    // must not be zero.
    ch.send(UiEventItem::for_conversation(i, "group:g" + std::to_string(i % topics), UiEventKind::kMessagesChanged));
    // 100,000 items give 390 pauses, at least 195 ms of sleep inside the timed span. That caps
    // items_per_s at roughly 510,000 however fast the receivers are.
    if (i % 256 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void BM_Forwarder(benchmark::State& state) {
  size_t topics = static_cast<size_t>(state.range(0));
  size_t listeners = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    asio::thread_pool pool(4);
    UiChannel ch;
    Stamps st;
    auto revs = std::make_shared<UiRevisions>();
    std::vector<std::shared_ptr<CountingListener>> ls;
    std::vector<base::async::Task> tasks;
    for (size_t l = 0; l < listeners; ++l) {
      ls.push_back(std::make_shared<CountingListener>(st));
      // subscribe() runs here on the benchmark's thread, before produce() starts, so no forwarder
      // depends on being scheduled in time to see the first items.
      tasks.push_back(base::async::spawn(pool.get_executor(),
                                         run_forwarder(ch.subscribe(), ls.back(), revs, base::Clock::system())));
    }
    auto t0 = Clock::now();
    produce(ch, st, topics);
    // The wait below relies on this: the receive loops end when the channel is closed, not after a
    // number of items.
    ch.close();
    // Polled once a millisecond, so the measured time can run about that much past the real end.
    // The listeners' fields may be read only after this loop.
    for (auto& t : tasks)
      while (!t.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t delivered = 0;
    std::vector<int64_t> lat;
    for (auto& l : ls) {
      delivered += l->delivered;
      lat.insert(lat.end(), l->latencies_us.begin(), l->latencies_us.end());
    }
    std::sort(lat.begin(), lat.end());
    state.counters["items_per_s"] = kItems / secs;
    // With 4 listeners and 200,000 texts in total this is 200,000 / 400,000 = 0.5. A value of 1
    // means as many texts as items sent, for each listener.
    state.counters["delivered_per_sent"] = static_cast<double>(delivered) / (kItems * listeners);
    // For 200 sorted samples the index is 198, the second largest. The index stays below the size
    // for any non-empty list; dividing by 1000.0 turns microseconds into milliseconds.
    state.counters["p99_ms"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100] / 1000.0;
  }
}

// Baseline: the same channel read by bare receive loops that only count.
void BM_BareReceive(benchmark::State& state) {
  size_t topics = static_cast<size_t>(state.range(0));
  size_t listeners = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    asio::thread_pool pool(4);
    UiChannel ch;
    Stamps st;
    std::vector<std::future<uint64_t>> counts;
    for (size_t l = 0; l < listeners; ++l) {
      // The lambda captures nothing and takes the receiver by value, so the coroutine's frame owns
      // it. The lambda object dies at the end of this pass while the coroutine runs on, so a
      // capture would dangle.
      auto loop = [](UiReceiver rx) -> asio::awaitable<uint64_t> {
        uint64_t n = 0;
        for (;;) {
          auto r = co_await rx.recv();
          if (r.closed()) break;
          // A result that is neither closed nor holds a value is passed over without ending the
          // loop, so it is missing from the count.
          if (r.value) ++n;
        }
        co_return n;
      };
      counts.push_back(asio::co_spawn(asio::make_strand(pool), loop(ch.subscribe()), asio::use_future));
    }
    auto t0 = Clock::now();
    produce(ch, st, topics);
    ch.close();
    uint64_t got = 0;
    // get() blocks until the loop has returned, which needs the close above, and rethrows anything
    // the loop threw.
    for (auto& f : counts) got += f.get();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["items_per_s"] = kItems / secs;
    state.counters["delivered_per_sent"] = static_cast<double>(got) / (kItems * listeners);
  }
}

// The pairs are topics and listeners, read back as range(0) and range(1). One iteration already
// sends all the items, and the counters are overwritten by each pass. Real time is used because
// the work happens on the pool's threads, which the calling thread's CPU time would not show.
#define FORWARDER_ARGS ->Args({50, 1})->Args({50, 4})->Args({50, 16})->Args({5000, 1})->Args({5000, 4})->Args({5000, 16})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Forwarder) FORWARDER_ARGS;
BENCHMARK(BM_BareReceive) FORWARDER_ARGS;

// ---- writers ----

std::vector<UiEventItem> one_of_each_kind() {
  ShellIdentity id{"0123456789abcdef", "https://corvane.app", "u1", "Ada", std::string("a@b.c"), std::nullopt,
                   std::string("w1"), 0, std::nullopt};
  ShellView shell{id, "confirmed", true, {nlohmann::json{{"id", "w1"}, {"name", "Space"}}}, std::string("w1")};
  // The 400 characters of text go into the items at indexes 3 and 5, so those two cases measure
  // long strings while the others are mostly short fields.
  StreamingPreview p{"m1", "a1", "Agent", "working", std::string(400, 'x'), nlohmann::json{{"k", 1}}, {}};
  HostStatusSnapshot host{"running", std::string("1.0"), std::string("m"), {"w1", "linked", std::string("c"), true, true, std::nullopt},
                          {"granted", "granted"}, true, std::nullopt};
  MyComputerStatus comp{true, false, false, std::string("c"), "i", std::nullopt, "Mac", true, false, true};
  UpdateStateSnapshot up{"stable", "1.0", "ready", std::string("1.1"), 50.5, std::map<std::string, std::vector<std::string>>{{"en", {"fix"}}}, std::nullopt};
  NavigationRequest nav{"w1", std::string("group:g"), std::nullopt, std::nullopt, NavPanel::kSearch};
  // An item's position is its revision minus one, and the position is the benchmark's argument:
  // argument 3 picks revision 4, the message change with a preview.
  return {
      UiEventItem::shell_updated(1, shell),
      UiEventItem::auth_state_changed(2, "signed_in"),
      UiEventItem::inbox_updated(3, "w1"),
      UiEventItem::for_conversation(4, "group:g", UiEventKind::kMessagesChanged, p),
      UiEventItem::for_conversation(5, "group:g", UiEventKind::kMetaUpdated),
      UiEventItem::for_conversation(6, "group:g", UiEventKind::kPreviewSnapshot, p),
      UiEventItem::for_conversation(7, "group:g", UiEventKind::kOutboxChanged),
      UiEventItem::for_conversation(8, "group:g", UiEventKind::kDraftChanged),
      UiEventItem::host_status_changed(9, host),
      UiEventItem::computer_status_changed(10, comp),
      UiEventItem{UiEvent::make<UiEventKind::kUpdateStateChanged>(up), "update", 11, 0},
      UiEventItem{UiEvent::make<UiEventKind::kNavigateTo>(nav), "nav", 12, 0},
      UiEventItem::connectivity_changed(13, true),
      UiEventItem::list_changed(14, "/api/app/agents"),
      UiEventItem::language_changed(15, LanguageState{"system", "en", "en"}),
      UiEventItem::module_changed(16, "billing", "w1"),
      UiEventItem::resync_required(17, 3),
      UiEventItem::badge_changed(18, 4),
      UiEventItem::notification_due(19, DueNotification{"mention", "w1", std::string("group:g"), std::string("Ada"), std::string("hi"), std::nullopt}),
  };
}

void BM_WriteEvent(benchmark::State& state) {
  auto items = one_of_each_kind();
  const auto& item = items[static_cast<size_t>(state.range(0))];
  state.SetLabel(std::string(kind_word(item.event.kind)));
  for (auto _ : state) {
    // The string is built anew in every pass, so its allocation is part of the figure, as it is
    // for dump() below.
    std::string out = item_text(item);
    benchmark::DoNotOptimize(out);
  }
}
void BM_DumpEvent(benchmark::State& state) {
  auto items = one_of_each_kind();
  const auto& item = items[static_cast<size_t>(state.range(0))];
  state.SetLabel(std::string(kind_word(item.event.kind)));
  // Parsing the writer's own text gives both benchmarks the same value, and doing it before the
  // loop leaves only dump() timed. It throws if the writer's text is not valid JSON. The key order
  // may differ, as nlohmann sorts object keys by default.
  nlohmann::json v = nlohmann::json::parse(item_text(item));
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
}
// DenseRange includes both ends, so 0 to 18 covers the 19 items. Both ranges must follow the list
// when it changes, since the index into it is not checked.
BENCHMARK(BM_WriteEvent)->DenseRange(0, 18);
BENCHMARK(BM_DumpEvent)->DenseRange(0, 18);

ConversationState big_conversation() {
  ConversationState s;
  s.conv_stream_id = "group:g";
  for (int i = 0; i < 1000; ++i)
    s.messages.push_back(nlohmann::json{{"id", "m" + std::to_string(i)},
                                        {"seq", i},
                                        {"created_at", 1700000000000LL + i},
                                        {"sender", {{"kind", "user"}, {"id", "u1"}, {"name", "Ada"}}},
                                        {"content", "message number " + std::to_string(i) + " with some text"},
                                        {"reactions", nlohmann::json::array()}});
  s.writing = {"Agent"};
  return s;
}

void BM_ConversationReply(benchmark::State& state) {
  auto s = big_conversation();
  for (auto _ : state) {
    std::string out;
    // Far less than a reply of 1000 messages needs, so growing the string while writing is part of
    // what is timed.
    out.reserve(128);
    write_conversation_reply(out, 42, s);
    benchmark::DoNotOptimize(out);
  }
}
void BM_ConversationReplyDump(benchmark::State& state) {
  auto s = big_conversation();
  // The value tree is built once, outside the loop: the baseline is the cost of dump() alone,
  // without that of turning the state into a tree.
  nlohmann::json v = ok_reply(42, to_value(s));
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConversationReply);
BENCHMARK(BM_ConversationReplyDump);

const std::string kCaller =
    R"({"windowId":"main","traceId":"6f1c2a9e-33b1-4f7e-9c2d-2b0d8b0f1e11","accountKey":"0123456789abcdef","workspaceId":"ws_01HZX3"})";
void BM_ReadCallerContext(benchmark::State& state) {
  for (auto _ : state) {
    auto r = read_caller_context(kCaller);
    benchmark::DoNotOptimize(r);
  }
}
void BM_ParseCallerContext(benchmark::State& state) {
  for (auto _ : state) {
    // The tree is built and destroyed in each pass, so freeing it counts too.
    auto j = nlohmann::json::parse(kCaller);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ReadCallerContext);
BENCHMARK(BM_ParseCallerContext);

}  // namespace

BENCHMARK_MAIN();
