// corvane_bridge.node: the module functions and the `DesktopCoreBridge` class.
//
// JavaScript calls arrive on the JavaScript thread; promise bodies, listener
// forwarders and the core's own work run on the process-wide runtime. Results
// come back only through thread-safe functions: one per environment settles
// promises (referenced only while some are pending, so an idle module never
// keeps Node alive), and one carries the events of all its listeners, each
// through the listener's own bounded queue, to a small JavaScript loop that
// calls them a few milliseconds a turn.
#include <node_api.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/cancel.h"
#include "base/async/sync.h"
#include "base/async/task.h"
#include "base/json/json.h"
#include "bridge/core_start.h"
#include "bridge/ids.h"
#include "bridge/js.h"
#include "bridge/runtime.h"
#include "desktop-core/kernel/caller_context.h"
#include "corvane_link/crash.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/forwarder.h"
#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/migration/kernel_host.h"
#include "desktop-core/migration/legacy.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/media_fetch.h"
#include "desktop-core/kernel/options.h"
#include "desktop-core/kernel/reply.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/telemetry/app_events.h"
#include "desktop-core/telemetry/daily_log.h"
#include "desktop-core/telemetry/diagnostics.h"
#include "desktop-core/kernel/ui_event.h"
#include "desktop-core/facade/core.h"

namespace corvane_bridge {
namespace {

namespace asio = boost::asio;
namespace dc = desktop_core;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "corvane_bridge";
// Items a listener's queue holds while JavaScript is busy; past it the forwarder
// counts what it cannot hand over and leads the next batch with resync_required.
constexpr size_t kListenerQueue = 1024;
constexpr napi_type_tag kInstanceTag = {0x6c0a5e7d9b3f41c2ULL, 0xa51d2e8f07b46c93ULL};

// ---- thread-safe function slots --------------------------------------------
//
// A slot owns one thread-safe function and knows when it is gone: released by
// us, or finalized by Node at environment teardown. Workers call through the
// slot only under its mutex, so no call reaches a function Node has freed.
struct TsfnSlot {
  std::mutex m;
  napi_threadsafe_function fn = nullptr;

  // napi_ok, napi_queue_full, or napi_closing once the function is gone.
  napi_status call(void* data) {
    std::lock_guard lk(m);
    if (!fn) return napi_closing;
    return napi_call_threadsafe_function(fn, data, napi_tsfn_nonblocking);
  }
  void release(napi_threadsafe_function_release_mode mode) {
    std::lock_guard lk(m);
    if (!fn) return;
    napi_release_threadsafe_function(fn, mode);
    fn = nullptr;
  }
  static void finalized(napi_env, void* data, void*) {
    auto* box = static_cast<std::shared_ptr<TsfnSlot>*>(data);
    {
      std::lock_guard lk((*box)->m);
      (*box)->fn = nullptr;
    }
    delete box;
  }
};

// Texts all below 0x80 become JavaScript strings by a copy, without UTF-8 decoding.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
napi_status make_string(napi_env env, std::string_view text, bool ascii, napi_value* out) {
  return ascii ? napi_create_string_latin1(env, text.data(), text.size(), out)
               : napi_create_string_utf8(env, text.data(), text.size(), out);
}

// ---- event listeners --------------------------------------------------------
//
// One thread-safe function per environment, the event hub, serves all its
// listeners: a hand-over takes every listener's waiting texts at once, makes
// one JavaScript string per distinct text (the listeners of one core are
// handed the same texts) and calls each listener with its own texts in order.
// Each listener keeps its own bounded queue, so one that falls behind is told
// with resync_required. A listener's own thread-safe function carries no
// calls: it holds the event loop while the listener is registered, and its
// end on the JavaScript thread lets the listener's function go.

// Texts waiting for the JavaScript thread, end to end in one buffer; the
// JavaScript thread gives the buffers back once it has read them, so a text
// costs the queue no allocation of its own.
struct ListenerTexts {
  struct End {
    size_t at;      // where the text ends in `bytes`
    uint64_t hash;  // of the text, found on the forwarder's thread
    bool ascii;     // all of it below 0x80: JavaScript takes it without decoding
  };
  std::string bytes;
  std::vector<End> ends;
  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view at(size_t i) const {
    size_t from = i == 0 ? 0 : ends[i - 1].at;
    return std::string_view(bytes).substr(from, ends[i].at - from);
  }
  void push(std::string_view text) {
    bytes.append(text);
    ends.push_back(End{bytes.size(), std::hash<std::string_view>{}(text), is_ascii(text)});
  }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

struct ListenerQueue {
  // Buffers grown past this by one large burst are not kept for the next.
  static constexpr size_t kKeepBytes = size_t{1} << 20;
  explicit ListenerQueue(size_t l) : limit(l) {}
  std::mutex m;
  ListenerTexts texts;
  ListenerTexts spare;
  bool listed = false;  // a hand-over for these texts is on its way
  const size_t limit;
  // JavaScript thread only: the listener, kept until it is released and
  // what was handed over before is delivered.
  napi_ref fn = nullptr;
  bool released = false;

  ListenerTexts take() {
    ListenerTexts out;
    std::lock_guard lk(m);
    std::swap(out, texts);
    std::swap(texts, spare);
    listed = false;
    return out;
  }
  void give_back(ListenerTexts done) {
    if (done.bytes.capacity() > kKeepBytes) return;
    done.clear();
    std::lock_guard lk(m);
    if (spare.bytes.capacity() < done.bytes.capacity()) spare = std::move(done);
  }
  // JavaScript thread.
  void drop_fn_if_done(napi_env env) {
    if (!released || !fn) return;
    {
      std::lock_guard lk(m);
      if (listed) return;  // the hand-over on its way delivers them first
    }
    napi_delete_reference(env, fn);
    fn = nullptr;
  }
};

struct EventHub : std::enable_shared_from_this<EventHub> {
  std::shared_ptr<TsfnSlot> slot = std::make_shared<TsfnSlot>();
  std::mutex m;
  std::vector<std::shared_ptr<ListenerQueue>> ready;

  // Any thread; false once the environment is gone.
  bool post(std::shared_ptr<ListenerQueue> q) {
    bool first = false;
    {
      std::lock_guard lk(m);
      first = ready.empty();
      ready.push_back(std::move(q));
    }
    if (!first) return true;  // the hand-over on its way takes this one too
    auto* token = new std::shared_ptr<EventHub>(shared_from_this());
    if (slot->call(token) == napi_ok) return true;
    delete token;
    std::lock_guard lk(m);
    ready.clear();
    return false;
  }
  std::vector<std::shared_ptr<ListenerQueue>> take() {
    std::vector<std::shared_ptr<ListenerQueue>> out;
    std::lock_guard lk(m);
    out.swap(ready);
    return out;
  }
  bool waiting() {
    std::lock_guard lk(m);
    return !ready.empty();
  }

  // JavaScript thread only. The hand-over being delivered, in slices over
  // turns of the event loop; the next is taken only when it is done, so each
  // listener gets its texts in order.
  struct Delivery {
    std::vector<std::shared_ptr<ListenerQueue>> queues;  // by index in `fns`
    napi_ref fns = nullptr;
    napi_ref strings = nullptr;
    uint32_t at = 0;   // the next pair in the plan
    uint32_t end = 0;
  };
  // The plans' one buffer, kept from one hand-over to the next: a buffer each
  // would count as outside memory and bring on full collections.
  napi_ref plan = nullptr;
  uint32_t* plan_data = nullptr;
  size_t plan_room = 0;  // in entries
  std::optional<Delivery> current;
  bool resuming = false;  // a later turn is scheduled and takes what waits
  napi_ref deliver = nullptr;
  napi_ref resume = nullptr;
  napi_ref set_immediate = nullptr;

  // JavaScript thread: a removed listener is not called again, not even
  // with what the current hand-over still holds for it.
  void forget(napi_env env, ListenerQueue& q) {
    drop(env, q.fn);
    if (!current) return;
    for (size_t l = 0; l < current->queues.size(); ++l) {
      if (current->queues[l].get() != &q) continue;
      napi_value fns = nullptr;
      if (napi_get_reference_value(env, current->fns, &fns) == napi_ok && fns)
        napi_set_element(env, fns, uint32_t(l), js::undefined(env));
    }
  }
  void end_delivery(napi_env env) {
    if (!current) return;
    for (napi_ref* r : {&current->fns, &current->strings}) drop(env, *r);
    current.reset();
  }
  void drop_refs(napi_env env) {
    for (napi_ref* r : {&deliver, &resume, &set_immediate, &plan}) drop(env, *r);
    end_delivery(env);
  }
  static void drop(napi_env env, napi_ref& r) {
    if (r) napi_delete_reference(env, r);
    r = nullptr;
  }
};

// What a listener's own thread-safe function ends with.
struct ListenerHold {
  std::shared_ptr<TsfnSlot> slot;
  std::shared_ptr<ListenerQueue> queue;
  static void finalized(napi_env env, void* data, void*) {
    std::unique_ptr<ListenerHold> box(static_cast<ListenerHold*>(data));
    {
      std::lock_guard lk(box->slot->m);
      box->slot->fn = nullptr;
    }
    box->queue->released = true;
    if (env) box->queue->drop_fn_if_done(env);
  }
  static void never_called(napi_env, napi_value, void*, void*) {}
};

class JsListener final : public dc::ui_events::UiListener {
 public:
  JsListener(std::shared_ptr<TsfnSlot> hold, std::shared_ptr<EventHub> hub, std::shared_ptr<ListenerQueue> queue)
      : hold_(std::move(hold)), hub_(std::move(hub)), queue_(std::move(queue)) {}
  ~JsListener() override { close(); }

  dc::ui_events::ListenerAnswer deliver(std::string text) override {
    if (closed_.load(std::memory_order_acquire)) return dc::ui_events::ListenerAnswer::kClosing;
    bool first = false;
    {
      std::lock_guard lk(queue_->m);
      auto& q = queue_->texts;
      if (q.size() >= queue_->limit) return dc::ui_events::ListenerAnswer::kFull;
      first = !queue_->listed;
      q.push(text);
      queue_->listed = true;
    }
    if (!first || hub_->post(queue_)) return dc::ui_events::ListenerAnswer::kQueued;
    (void)queue_->take();
    return dc::ui_events::ListenerAnswer::kClosing;
  }
  const std::shared_ptr<ListenerQueue>& queue() const { return queue_; }
  // Texts already handed over are still delivered, unless JavaScript removed it.
  void close() {
    closed_.store(true, std::memory_order_release);
    hold_->release(napi_tsfn_release);
  }

 private:
  std::shared_ptr<TsfnSlot> hold_;
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<ListenerQueue> queue_;
  std::atomic<bool> closed_{false};
};

// The JavaScript strings of one hand-over, one per distinct text, set into one
// array: an open-addressed table on the texts' hashes, each hit checked byte
// for byte.
class SharedStrings {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  SharedStrings(napi_env env, napi_value array, size_t texts)
      : env_(env), array_(array), slots_(std::bit_ceil(std::max<size_t>(texts * 2, 16))) {}
  // The text's index in the array, or kNone if it cannot be made.
  uint32_t get(std::string_view text, uint64_t hash, bool ascii) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.index == kNone) {
        napi_value v = nullptr;
        if (make_string(env_, text, ascii, &v) != napi_ok || napi_set_element(env_, array_, next_, v) != napi_ok)
          return kNone;
        s.hash = hash;
        s.text = text;
        s.index = next_++;
        return s.index;
      }
      if (s.hash == hash && s.text == text) return s.index;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view text;
    uint32_t index = kNone;
  };
  napi_env env_;
  napi_value array_;
  std::vector<Slot> slots_;
  uint32_t next_ = 0;
};

// The JavaScript half of a hand-over, compiled once per environment. One call
// runs a slice of the listener calls: a Node-API call per listener call cost
// more than most listeners do. `plan` holds (listener, string) index pairs in
// delivery order; a removed listener's slot in `fns` is undefined. It returns
// where it stopped once its budget is spent, so a long burst leaves the event
// loop its turns; a throw ends only the call that threw.
constexpr std::string_view kDeliverSource = R"js((function (onThrow) {
  'use strict';
  const perf = performance;
  return function deliver(fns, strings, plan, from, to, budgetMs) {
    const until = perf.now() + budgetMs;
    let i = from;
    while (i < to) {
      const fn = fns[plan[i]];
      const text = strings[plan[i + 1]];
      i += 2;
      if (fn !== undefined) {
        try { fn(text); } catch (e) { onThrow(e); }
      }
      if ((i & 31) === 0 && perf.now() >= until) break;
    }
    return i;
  };
}))js";

// How long one turn of the event loop may spend calling listeners.
constexpr double kSliceMs = 4.0;

void log_listener_throw(napi_env env, napi_value exc) {
  std::string text = "(unprintable)";
  napi_value str = nullptr;
  if (napi_coerce_to_string(env, exc, &str) == napi_ok) {
    try {
      text = js::to_string(env, str);
    } catch (const js::Failed&) {
    }
  }
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) napi_get_and_clear_last_exception(env, &exc);
  if (text.size() > 2048) text.resize(2048);
  dc::warn(kTarget, "an event listener threw: {}", text);
  std::fprintf(stderr, "corvane_bridge: an event listener threw: %s\n", text.c_str());
}

void log_pending_throw(napi_env env) {
  napi_value exc = nullptr;
  if (napi_get_and_clear_last_exception(env, &exc) == napi_ok && exc) log_listener_throw(env, exc);
}

napi_value on_listener_throw(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value exc = nullptr;
  if (napi_get_cb_info(env, info, &argc, &exc, nullptr, nullptr) == napi_ok && argc >= 1) log_listener_throw(env, exc);
  return nullptr;
}

napi_value ref_value(napi_env env, napi_ref ref) {
  napi_value v = nullptr;
  return ref && napi_get_reference_value(env, ref, &v) == napi_ok ? v : nullptr;
}

// Room in the plans' buffer for `entries`, grown by doubling; its old contents are not kept.
bool plan_room_for(napi_env env, EventHub& hub, size_t entries) {
  if (entries <= hub.plan_room) return true;
  const size_t room = std::bit_ceil(std::max<size_t>(entries, 4096));
  napi_value buffer = nullptr, plan = nullptr;
  void* data = nullptr;
  napi_ref ref = nullptr;
  if (napi_create_arraybuffer(env, room * sizeof(uint32_t), &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, room, buffer, 0, &plan) != napi_ok ||
      napi_create_reference(env, plan, 1, &ref) != napi_ok)
    return false;
  EventHub::drop(env, hub.plan);
  hub.plan = ref;
  hub.plan_data = static_cast<uint32_t*>(data);
  hub.plan_room = room;
  return true;
}

// Takes every waiting listener's texts and makes them the current delivery:
// the listeners' functions, one string per distinct text and the plan, a few
// dozen texts to each listener in turn, so an event reaches all the listeners
// at about the same time, not the last one after all the others'. False when
// nothing waited.
bool start_delivery(napi_env env, EventHub& hub) {
  auto queues = hub.take();
  if (queues.empty()) return false;
  struct Taken {
    std::shared_ptr<ListenerQueue> queue;
    ListenerTexts texts;
  };
  std::vector<Taken> taken;
  size_t total = 0;
  for (auto& q : queues) {
    auto texts = q->take();
    if (!q->fn) {  // removed: nothing more is delivered
      q->give_back(std::move(texts));
      continue;
    }
    total += texts.size();
    taken.push_back(Taken{std::move(q), std::move(texts)});
  }
  napi_handle_scope scope = nullptr;
  if (total > 0 && napi_open_handle_scope(env, &scope) == napi_ok) {
    EventHub::Delivery d;
    napi_value fns = nullptr, strings = nullptr;
    bool ok = napi_create_array_with_length(env, taken.size(), &fns) == napi_ok &&
              napi_create_array(env, &strings) == napi_ok && plan_room_for(env, hub, total * 2);
    for (size_t l = 0; ok && l < taken.size(); ++l) {
      napi_value fn = ref_value(env, taken[l].queue->fn);
      ok = fn && napi_set_element(env, fns, uint32_t(l), fn) == napi_ok;
      d.queues.push_back(taken[l].queue);
    }
    size_t pairs = 0;
    if (ok) {
      constexpr size_t kPerTurn = 64;
      uint32_t* out = hub.plan_data;
      SharedStrings made(env, strings, total);
      size_t longest = 0;
      for (const auto& t : taken) longest = std::max(longest, t.texts.size());
      for (size_t from = 0; from < longest; from += kPerTurn) {
        for (size_t l = 0; l < taken.size(); ++l) {
          const ListenerTexts& texts = taken[l].texts;
          for (size_t i = from; i < std::min(texts.size(), from + kPerTurn); ++i) {
            uint32_t s = made.get(texts.at(i), texts.ends[i].hash, texts.ends[i].ascii);
            if (s == SharedStrings::kNone) continue;  // dropped, as a text JavaScript cannot hold
            out[2 * pairs] = uint32_t(l);
            out[2 * pairs + 1] = s;
            ++pairs;
          }
        }
      }
      ok = pairs > 0 && napi_create_reference(env, fns, 1, &d.fns) == napi_ok &&
           napi_create_reference(env, strings, 1, &d.strings) == napi_ok;
    }
    if (ok) {
      d.end = uint32_t(pairs * 2);
      hub.current = std::move(d);
    } else {
      for (napi_ref* r : {&d.fns, &d.strings}) EventHub::drop(env, *r);
    }
    napi_close_handle_scope(env, scope);
  }
  // The texts are JavaScript's own now.
  for (auto& t : taken) {
    t.queue->give_back(std::move(t.texts));
    t.queue->drop_fn_if_done(env);
  }
  return true;
}

// One turn's share of the hand-overs: slices of the current one and the next
// ones until the slice's time is spent; what is left goes on in a later turn.
void pump(napi_env env, EventHub& hub) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value deliver = ref_value(env, hub.deliver);
  napi_value recv = js::undefined(env);
  const auto start = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    const double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!first && spent >= kSliceMs) break;
    if (!hub.current && !start_delivery(env, hub)) break;
    if (!hub.current) continue;  // nothing to call in what was taken
    auto& d = *hub.current;
    std::array<napi_value, 6> args{ref_value(env, d.fns),   ref_value(env, d.strings), ref_value(env, hub.plan),
                                   js::number(env, d.at), js::number(env, d.end),     js::number(env, kSliceMs - spent)};
    napi_value reached = nullptr;
    uint32_t at = d.end;
    napi_status s = deliver ? napi_call_function(env, recv, deliver, args.size(), args.data(), &reached)
                            : napi_generic_failure;
    if (s == napi_ok) napi_get_value_uint32(env, reached, &at);
    else if (s == napi_pending_exception) log_pending_throw(env);  // the loop itself failed: this delivery is dropped
    d.at = std::max(d.at, std::min(at, d.end));
    if (s != napi_ok || d.at >= d.end) hub.end_delivery(env);
    else break;  // its budget is spent
  }
  napi_value later = ref_value(env, hub.set_immediate);
  napi_value resume = ref_value(env, hub.resume);
  if ((hub.current || hub.waiting()) && later && resume) {
    napi_value ignored = nullptr;
    if (napi_call_function(env, recv, later, 1, &resume, &ignored) == napi_ok) hub.resuming = true;
    else log_pending_throw(env);
  }
  napi_close_handle_scope(env, scope);
}

napi_value resume_events(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || !data) return nullptr;
  auto& hub = *static_cast<EventHub*>(data);
  hub.resuming = false;
  pump(env, hub);
  return nullptr;
}

void deliver_events(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<std::shared_ptr<EventHub>> token(static_cast<std::shared_ptr<EventHub>*>(data));
  EventHub& hub = **token;
  if (!env) {  // torn down: the texts are dropped
    for (auto& q : hub.take()) (void)q->take();
    return;
  }
  if (hub.resuming) return;  // the scheduled turn takes these too
  pump(env, hub);
}

// The JavaScript half of the hand-over and what schedules its next turn.
napi_status install_delivery(napi_env env, EventHub& hub) {
  napi_value source = nullptr, factory = nullptr, on_throw = nullptr, deliver = nullptr, resume = nullptr;
  napi_value global = nullptr, later = nullptr;
  napi_status s = napi_create_string_utf8(env, kDeliverSource.data(), kDeliverSource.size(), &source);
  if (s == napi_ok) s = napi_run_script(env, source, &factory);
  if (s == napi_ok) s = napi_create_function(env, "onListenerThrow", NAPI_AUTO_LENGTH, &on_listener_throw, nullptr, &on_throw);
  if (s == napi_ok) s = napi_call_function(env, factory, factory, 1, &on_throw, &deliver);
  if (s == napi_ok) s = napi_create_function(env, "resumeEvents", NAPI_AUTO_LENGTH, &resume_events, &hub, &resume);
  if (s == napi_ok) s = napi_get_global(env, &global);
  if (s == napi_ok) s = napi_get_named_property(env, global, "setImmediate", &later);
  if (s == napi_ok) s = napi_create_reference(env, deliver, 1, &hub.deliver);
  if (s == napi_ok) s = napi_create_reference(env, resume, 1, &hub.resume);
  if (s == napi_ok) s = napi_create_reference(env, later, 1, &hub.set_immediate);
  return s;
}

struct ListenerEntry {
  base::async::Task task;
  std::shared_ptr<JsListener> listener;
};

struct ListenerTable {
  std::mutex m;
  std::unordered_map<uint32_t, ListenerEntry> entries;
};

// ---- media streams ----------------------------------------------------------

struct OpenStream {
  base::async::Mutex read_lock;
  std::optional<dc::net::http::Response> body;
  base::async::CancellationToken scope_token;
};

struct MediaTable {
  std::mutex m;
  std::unordered_map<uint32_t, std::shared_ptr<OpenStream>> streams;
};

// ---- the instance -----------------------------------------------------------

struct EnvState;

struct Native {
  std::shared_ptr<CoreHandle> core;
  std::shared_ptr<ListenerTable> listeners = std::make_shared<ListenerTable>();
  std::shared_ptr<MediaTable> media = std::make_shared<MediaTable>();
  std::shared_ptr<IdSpace> ids;
};

size_t listener_queue() {
#ifdef CORVANE_BRIDGE_TEST_HOOKS
  if (const char* v = std::getenv("CORVANE_BRIDGE_LISTENER_QUEUE"); v && *v) {
    try {
      return static_cast<size_t>(std::stoul(v));
    } catch (const std::exception&) {
    }
  }
#endif
  return kListenerQueue;
}

uint32_t first_id() {
#ifdef CORVANE_BRIDGE_TEST_HOOKS
  if (const char* v = std::getenv("CORVANE_BRIDGE_FIRST_ID"); v && *v) {
    try {
      return static_cast<uint32_t>(std::stoul(v));
    } catch (const std::exception&) {
    }
  }
#endif
  return 1;
}

// Removes and aborts every listener; used by `shutdown` and the teardown.
void abort_listeners(Native& n) {
  std::unordered_map<uint32_t, ListenerEntry> taken;
  {
    std::lock_guard lk(n.listeners->m);
    taken.swap(n.listeners->entries);
  }
  for (auto& [id, e] : taken) {
    e.listener->close();
    e.task.abort();
    n.ids->release(id);
  }
}

void close_streams(Native& n) {
  std::unordered_map<uint32_t, std::shared_ptr<OpenStream>> taken;
  {
    std::lock_guard lk(n.media->m);
    taken.swap(n.media->streams);
  }
  for (auto& [id, s] : taken) n.ids->release(id);
}

void drop_stream(Native& n, uint32_t id) {
  std::shared_ptr<OpenStream> gone;
  {
    std::lock_guard lk(n.media->m);
    auto it = n.media->streams.find(id);
    if (it == n.media->streams.end()) return;
    gone = std::move(it->second);
    n.media->streams.erase(it);
  }
  n.ids->release(id);
}

// ---- the environment --------------------------------------------------------

// What a promise body ends with: undefined, a text, a maker of the resolved
// value, or an error. Texts need no maker: most answers are one.
struct Settled {
  enum class Kind : uint8_t { kUndefined, kText, kMake, kError };
  Kind kind = Kind::kUndefined;
  std::string str;   // the text, or the error's message
  std::string code;  // the error's code
  std::function<napi_value(napi_env)> make;

  static Settled value(std::function<napi_value(napi_env)> f) {
    Settled s;
    s.kind = Kind::kMake;
    s.make = std::move(f);
    return s;
  }
  static Settled undefined() { return Settled{}; }
  static Settled text(std::string t) {
    Settled s;
    s.kind = Kind::kText;
    s.str = std::move(t);
    return s;
  }
  static Settled failure(std::string message, std::string code = "GenericFailure") {
    Settled s;
    s.kind = Kind::kError;
    s.str = std::move(message);
    s.code = std::move(code);
    return s;
  }
};

struct EnvState;
struct Native;

// A `query` or `command` as JavaScript passed it; read on the runtime.
struct CallArgs {
  std::shared_ptr<Native> native;
  std::string caller;
  std::string method;
  std::string params;
  bool is_query = true;
};

// One promise from the call that made it to its settling: made on the
// JavaScript thread, run on the runtime, settled on the JavaScript thread.
struct Job {
  napi_deferred deferred = nullptr;
  napi_ref keep = nullptr;  // the instance object, kept while the body runs
  EnvState* state = nullptr;
  std::optional<asio::awaitable<Settled>> body;  // a body, or
  std::optional<CallArgs> call;                  // a call, whose body is made only if it has to wait
  Settled result;
  // Room made on the JavaScript thread for a call's answer: an answer copied
  // in is freed where it was made. Memory freed on another thread than the one
  // that took it costs malloc its slow path and a lock on both threads.
  std::string room;
};
constexpr size_t kAnswerRoom = 256;

// Finished jobs wait here for the JavaScript thread, which takes all of them
// in one call: a burst of answers costs one hand-over instead of one each.
struct SettleQueue {
  std::mutex m;
  std::vector<Job*> ready;
  ~SettleQueue() {
    for (auto* j : ready) delete j;
  }
  std::vector<Job*> take() {
    std::vector<Job*> out;
    std::lock_guard lk(m);
    out.swap(ready);
    return out;
  }
};

// Hands finished jobs over; `jobs` is left empty.
void hand_over(TsfnSlot& slot, const std::shared_ptr<SettleQueue>& queue, std::vector<Job*>& jobs) {
  if (jobs.empty()) return;
  bool first = false;
  {
    std::lock_guard lk(queue->m);
    first = queue->ready.empty();
    queue->ready.insert(queue->ready.end(), jobs.begin(), jobs.end());
  }
  jobs.clear();
  if (!first) return;  // the hand-over already on its way takes these too
  auto* token = new std::shared_ptr<SettleQueue>(queue);
  if (slot.call(token) == napi_ok) return;
  delete token;  // the environment is gone: nobody settles these
  for (auto* gone : queue->take()) delete gone;
}

// ---- the runner's executor ---------------------------------------------------
//
// Bodies start on the launcher's runner and, while they need nothing but the
// CPU, stay there: work they dispatch runs at once, work they post waits in
// the runner's own list, which it empties before its next call. A body that
// really waits is resumed by whoever completes its wait, through the runtime's
// executor as before. Most calls so end on the thread that took them, with no
// worker woken for them and their answers handed over in one go.

// The runner this thread is running, if any.
struct RunnerLocal {
  struct Thunk {
    virtual ~Thunk() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Held final : Thunk {
    explicit Held(F&& f) : f(std::move(f)) {}
    void run() override { std::move(f)(); }
    F f;
  };
  std::vector<std::unique_ptr<Thunk>> posted;
  std::vector<Job*>* answered = nullptr;

  // Runs what was posted, including what that posts in turn.
  void drain() {
    while (!posted.empty()) {
      auto batch = std::move(posted);
      posted.clear();
      for (auto& t : batch) t->run();
    }
  }
};
thread_local RunnerLocal* t_runner = nullptr;

template <class Inner>
class RunnerExecutor {
 public:
  struct From {};
  RunnerExecutor(From, Inner inner) : inner_(std::move(inner)) {}

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> RunnerExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    using R = RunnerExecutor<std::decay_t<decltype(asio::require(inner_, p))>>;
    return R(typename R::From{}, asio::require(inner_, p));
  }
  template <class P>
  auto prefer(const P& p) const
      -> RunnerExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    using R = RunnerExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>;
    return R(typename R::From{}, asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    RunnerLocal* r = t_runner;
    if (!r) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
      std::decay_t<F> now(std::forward<F>(f));
      std::move(now)();
      return;
    }
    r->posted.push_back(std::make_unique<RunnerLocal::Held<std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(f))));
  }

  friend bool operator==(const RunnerExecutor& a, const RunnerExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const RunnerExecutor& a, const RunnerExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class RunnerExecutor;
  Inner inner_;
};

// The end of a spawned body: its outcome goes into the job, the job to the
// JavaScript thread (with the runner's other answers when it ends there). A
// body that never ends takes its job with it.
struct Completion {
  std::shared_ptr<TsfnSlot> slot;
  std::shared_ptr<SettleQueue> queue;
  std::unique_ptr<Job> job;
  void operator()(std::exception_ptr e, Settled r) {
    job->result = e ? Settled::failure("Panic in async function") : std::move(r);
    if (t_runner && t_runner->answered) {
      t_runner->answered->push_back(job.release());
      return;
    }
    std::vector<Job*> one{job.release()};
    hand_over(*slot, queue, one);
  }
};

asio::awaitable<Settled> call_body(CallArgs a);
std::optional<std::string> reply_now(const CallArgs& a);

// Takes promise jobs from the JavaScript thread to the runtime. The first job
// of a burst posts a runner; while it runs, later jobs only join its list, so
// JavaScript wakes no thread per call. After its last job the runner watches
// the list for a short while (yielding, never for longer than `kWatch`) and
// catches the calls that the answers it just sent bring, which is how a caller
// that keeps calls in flight costs no wake-ups at all; then it ends and the
// next job posts a new one. A call whose answer is ready at once is answered
// on the runner; any other body starts on the runner's executor, so one that
// ends without waiting ends where it began instead of waking the other
// workers, and its answer leaves with the rest of the take's.
class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  Launcher(std::shared_ptr<TsfnSlot> slot, std::shared_ptr<SettleQueue> queue)
      : slot_(std::move(slot)), queue_(std::move(queue)) {}
  ~Launcher() {
    for (auto* j : queued_) delete j;
  }

  // JavaScript thread. The job starts at once, not when JavaScript next
  // yields: work asked for before a long stretch of script runs during it.
  void submit(const asio::any_io_executor& ex, std::unique_ptr<Job> job) {
    bool start = false;
    {
      std::lock_guard lk(m_);
      queued_.push_back(job.release());
      waiting_.store(queued_.size(), std::memory_order_release);
      start = !running_;
      running_ = true;
    }
    if (start) asio::post(ex, [self = shared_from_this(), ex] { self->run(ex); });
  }

 private:
  static constexpr auto kWatch = std::chrono::microseconds(150);
  // How long a runner kept busy holds its worker before it queues up again
  // behind the runtime's other work: a steady stream of calls must not starve
  // the bodies it spawned, nor other environments' runners.
  static constexpr auto kTurn = std::chrono::milliseconds(1);
  // How long of a take the runner runs bodies itself.
  static constexpr auto kInline = std::chrono::microseconds(100);
  using Steady = std::chrono::steady_clock;

  void run(const asio::any_io_executor& ex) {
    std::vector<Job*> taken;
    std::vector<Job*> answered;
    const auto turn_ends = Steady::now() + kTurn;
    auto until = Steady::now() + kWatch;
    for (;;) {
      if (waiting_.load(std::memory_order_acquire) == 0) {
        if (Steady::now() < until) {
          // Yielding, not pausing: the JavaScript thread may share this CPU.
          std::this_thread::yield();
          continue;
        }
        std::lock_guard lk(m_);
        if (queued_.empty()) {
          running_ = false;
          return;
        }
      }
      {
        // Never sleep on the lock the JavaScript thread holds for a moment: its
        // unlock would then have to wake this thread, a system call per call.
        std::unique_lock lk(m_, std::try_to_lock);
        if (!lk.owns_lock()) {
          std::this_thread::yield();  // the holder may be waiting for this CPU
          continue;
        }
        taken.swap(queued_);
        waiting_.store(0, std::memory_order_release);
      }
      start(ex, taken, answered, true);
      hand_over(*slot_, queue_, answered);
      until = Steady::now() + kWatch;
      if (until > turn_ends) {
        asio::post(ex, [self = shared_from_this(), ex] { self->run(ex); });  // still running_
        return;
      }
    }
  }

  // With `budget`, past `kInline` the rest of the take goes to the other workers.
  void start(const asio::any_io_executor& ex, std::vector<Job*>& taken, std::vector<Job*>& answered, bool budget) {
    RunnerLocal local;
    local.answered = &answered;
    RunnerLocal* outer = std::exchange(t_runner, &local);
    // The runtime's executor is an io_context's; anything else keeps its own.
    asio::any_io_executor here = ex;
    using Io = asio::io_context::executor_type;
    if (const Io* io = ex.target<Io>()) here = RunnerExecutor<Io>(RunnerExecutor<Io>::From{}, *io);
    const auto inline_ends = Steady::now() + kInline;
    for (size_t k = 0; k < taken.size(); ++k) {
      if (budget && Steady::now() >= inline_ends) {
        spread(ex, std::vector<Job*>(taken.begin() + static_cast<std::ptrdiff_t>(k), taken.end()));
        break;
      }
      std::unique_ptr<Job> job(taken[k]);
      if (job->call) {
        std::optional<std::string> text;
        try {
          text = reply_now(*job->call);
        } catch (...) {
          job->result = Settled::failure("Panic in async function");
          answered.push_back(job.release());
          continue;
        }
        if (text) {
          // The call's texts stay with the job: the JavaScript thread that made them frees them.
          if (text->size() <= job->room.capacity()) {
            job->room.assign(*text);
            job->result = Settled::text(std::move(job->room));
          } else {
            job->result = Settled::text(std::move(*text));
          }
          answered.push_back(job.release());
          continue;
        }
        job->body.emplace(call_body(std::move(*job->call)));
        job->call.reset();
      }
      auto body = std::move(*job->body);
      job->body.reset();
      asio::co_spawn(here, std::move(body), Completion{slot_, queue_, std::move(job)});
      local.drain();
    }
    taken.clear();
    t_runner = outer;
  }

  // Jobs posted together; those never run go with the group.
  struct Group {
    explicit Group(std::vector<Job*> j) : jobs(std::move(j)) {}
    Group(Group&& o) noexcept : jobs(std::exchange(o.jobs, {})) {}
    Group& operator=(Group&&) = delete;
    ~Group() {
      for (auto* j : jobs) delete j;
    }
    std::vector<Job*> jobs;
  };

  // A flood of calls must not be run by this one thread while the workers
  // idle. The rest of the take goes to them in groups, each run as a take of
  // its own, its answers handed over together: a worker woken per call, and
  // an answer handed over alone, cost more than the call.
  void spread(const asio::any_io_executor& ex, std::vector<Job*> rest) {
    // One group for each worker the runtime has at most.
    constexpr size_t kGroups = 4;
    const size_t per = (rest.size() + kGroups - 1) / kGroups;
    for (size_t at = 0; at < rest.size(); at += per) {
      const auto first = rest.begin() + static_cast<std::ptrdiff_t>(at);
      Group g(std::vector<Job*>(first, first + static_cast<std::ptrdiff_t>(std::min(per, rest.size() - at))));
      asio::post(ex, [self = shared_from_this(), ex, g = std::move(g)]() mutable {
        std::vector<Job*> answered;
        self->start(ex, g.jobs, answered, false);
        hand_over(*self->slot_, self->queue_, answered);
      });
    }
  }

  const std::shared_ptr<TsfnSlot> slot_;
  const std::shared_ptr<SettleQueue> queue_;
  std::mutex m_;
  std::vector<Job*> queued_;
  std::atomic<size_t> waiting_{0};  // queued_.size(), for the watch that does not lock
  bool running_ = false;
};

struct EnvState {
  napi_env env = nullptr;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<TsfnSlot> settler = std::make_shared<TsfnSlot>();
  std::shared_ptr<SettleQueue> settle_queue = std::make_shared<SettleQueue>();
  std::shared_ptr<Launcher> launcher = std::make_shared<Launcher>(settler, settle_queue);
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  size_t pending = 0;  // JavaScript thread only
  napi_ref ctor = nullptr;
  bool constructing = false;
  std::mutex inst_m;
  std::vector<std::weak_ptr<Native>> instances;

  void remember(const std::shared_ptr<Native>& n) {
    std::lock_guard lk(inst_m);
    std::erase_if(instances, [](const std::weak_ptr<Native>& w) { return w.expired(); });
    instances.push_back(n);
  }
};

void reject_with(napi_env env, napi_deferred deferred, const js::Failed& f) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value err = nullptr;
  if (pending) {
    napi_get_and_clear_last_exception(env, &err);
  } else {
    err = js::make_error(env, f.message, js::status_name(f.status));
  }
  napi_reject_deferred(env, deferred, err);
}

void settle_one(napi_env env, Job& j) {
  if (j.keep) napi_delete_reference(env, j.keep);
  Settled& r = j.result;
  switch (r.kind) {
    case Settled::Kind::kError:
      napi_reject_deferred(env, j.deferred, js::make_error(env, r.str, r.code));
      break;
    case Settled::Kind::kUndefined:
      napi_resolve_deferred(env, j.deferred, js::undefined(env));
      break;
    case Settled::Kind::kText: {
      napi_value value = nullptr;
      napi_status s = make_string(env, r.str, is_ascii(r.str), &value);
      if (s == napi_ok) {
        napi_resolve_deferred(env, j.deferred, value);
      } else {
        reject_with(env, j.deferred, js::Failed{s, "string conversion failed"});
      }
      break;
    }
    case Settled::Kind::kMake:
      try {
        napi_resolve_deferred(env, j.deferred, r.make(env));
      } catch (const js::Failed& f) {
        reject_with(env, j.deferred, f);
      }
      break;
  }
  if (j.state && j.state->pending > 0 && --j.state->pending == 0) {
    std::lock_guard lk(j.state->settler->m);
    if (j.state->settler->fn) napi_unref_threadsafe_function(env, j.state->settler->fn);
  }
}

void settle(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<std::shared_ptr<SettleQueue>> queue(static_cast<std::shared_ptr<SettleQueue>*>(data));
  for (auto* raw : (*queue)->take()) {
    std::unique_ptr<Job> j(raw);
    if (!env) continue;  // torn down with the promise unsettled
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    settle_one(env, *j);
    napi_close_handle_scope(env, scope);
  }
}

EnvState* env_state(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<EnvState*>(data);
}

// Makes the promise of `job` (a body or a call) and hands the job to the runtime.
napi_value start_job(napi_env env, napi_value keep_alive, std::unique_ptr<Job> job) {
  EnvState* st = env_state(env);
  napi_value promise = nullptr;
  js::check(napi_create_promise(env, &job->deferred, &promise), "create promise");
  if (keep_alive) napi_create_reference(env, keep_alive, 1, &job->keep);
  job->state = st;
  if (st->pending++ == 0) {
    std::lock_guard lk(st->settler->m);
    if (st->settler->fn) napi_ref_threadsafe_function(env, st->settler->fn);
  }
  st->launcher->submit(st->runtime->executor(), std::move(job));
  return promise;
}

// Spawns `body` on the runtime and answers its promise.
napi_value start_promise(napi_env env, napi_value keep_alive, asio::awaitable<Settled> body) {
  auto job = std::make_unique<Job>();
  job->body.emplace(std::move(body));
  return start_job(env, keep_alive, std::move(job));
}

// ---- calls ------------------------------------------------------------------

struct Call {
  static constexpr size_t kMaxArgs = 4;
  napi_env env;
  napi_value self = nullptr;
  std::array<napi_value, kMaxArgs> args{};
};

Call call_info(napi_env env, napi_callback_info info, size_t declared) {
  if (declared > Call::kMaxArgs) throw js::Failed{napi_invalid_arg, "too many declared arguments"};
  Call c{env};
  size_t argc = declared;
  napi_status s = napi_get_cb_info(env, info, &argc, declared ? c.args.data() : nullptr, &c.self, nullptr);
  if (s != napi_ok) throw js::Failed{s, "Failed to initialize napi function call."};
  for (size_t i = argc; i < declared; ++i) c.args[i] = js::undefined(env);
  return c;
}

struct BridgeError {
  std::string message;
  std::string code;
};

std::shared_ptr<Native> instance(napi_env env, napi_value self) {
  void* raw = nullptr;
  napi_status s = napi_unwrap(env, self, &raw);
  if (s != napi_ok || !raw)
    throw js::Failed{s == napi_ok ? napi_invalid_arg : s,
                     "Failed to unwrap exclusive reference of `DesktopCoreBridge` type from napi value"};
  bool tagged = false;
  s = napi_check_object_type_tag(env, self, &kInstanceTag, &tagged);
  if (s != napi_ok) throw js::Failed{s, "type tag check failed"};
  if (!tagged) throw js::Failed{napi_invalid_arg, "Value is not an instance of class `DesktopCoreBridge`"};
  return *static_cast<std::shared_ptr<Native>*>(raw);
}

// Runs a callback body with the conversions' and faults' errors thrown to JavaScript.
template <class F>
napi_value guarded(napi_env env, F&& f) {
  try {
    return f();
  } catch (const js::Failed& e) {
    js::throw_status(env, e.status, e.message);
  } catch (const BridgeError& e) {
    js::throw_error(env, e.message, e.code);
  } catch (const std::exception& e) {
    js::throw_error(env, e.what(), "GenericFailure");
  } catch (...) {
    js::throw_error(env, "unknown fault", "GenericFailure");
  }
  return nullptr;
}

// "[Category:code] message", the category as its variant name.
std::string core_error_text(const dc::Error& e) {
  static constexpr std::string_view kNames[] = {"Auth",     "Permission", "Validation", "NotFound", "Conflict",
                                                "Quota",    "RateLimit",  "Network",    "Host",     "Internal"};
  auto i = static_cast<size_t>(e.category);
  std::string_view name = i < std::size(kNames) ? kNames[i] : kNames[std::size(kNames) - 1];
  return "[" + std::string(name) + ":" + e.code + "] " + e.message;
}

// ---- one entry for every function and method ---------------------------------
//
// A function or method is one row: its JavaScript name, its handler and the
// shape of its arguments. The one entry reads the arguments left to right (the
// first of the wrong type throws, with its conversion's code), then, for a
// method, the instance it was called on; only then does the handler run. What
// the handler gives back becomes the call's value: nothing is undefined, a
// body is a promise settled on the runtime, a JavaScript value is itself.
// Handlers that return a body must not be coroutines themselves: they hand
// their arguments by value to a body that is, so nothing refers to the call.

// What a handler has besides its arguments.
struct Ctx {
  napi_env env;
  const Call& call;
  std::shared_ptr<Native> n;  // the instance, for methods
};

// The argument shapes: each names the value its handler takes and reads it.
namespace arg {
struct Text {
  using type = std::string;
  static type read(napi_env env, napi_value v) { return js::to_string(env, v); }
};
struct OptText {
  using type = std::optional<std::string>;
  static type read(napi_env env, napi_value v) { return js::to_optional_string(env, v); }
};
struct Bool {
  using type = bool;
  static type read(napi_env env, napi_value v) { return js::to_bool(env, v); }
};
struct U32 {
  using type = uint32_t;
  static type read(napi_env env, napi_value v) { return js::to_u32(env, v); }
};
struct TextList {
  using type = std::vector<std::string>;
  static type read(napi_env env, napi_value v) { return js::to_string_list(env, v); }
};
// A Buffer's bytes in place, valid while the call runs.
struct Bytes {
  using type = std::string_view;
  static type read(napi_env env, napi_value v) { return js::buffer_view(env, v); }
};
struct Listener {
  using type = napi_value;
  static type read(napi_env env, napi_value v) {
    napi_valuetype t = napi_undefined;
    js::check(napi_typeof(env, v, &t), "listener");
    if (t != napi_function) throw js::Failed{napi_function_expected, "the listener must be a function"};
    return v;
  }
};
#ifdef CORVANE_BRIDGE_TEST_HOOKS
// An instance passed as an argument, as the test module's hooks take one.
struct Instance {
  using type = std::shared_ptr<Native>;
  static type read(napi_env env, napi_value v) { return instance(env, v); }
};
#endif
}  // namespace arg

enum class Receiver : uint8_t { kModule, kInstance };

template <class... Shape, size_t... I>
std::tuple<typename Shape::type...> read_args([[maybe_unused]] napi_env env, [[maybe_unused]] const Call& c,
                                              std::index_sequence<I...>) {
  // Braced: read in order.
  return std::tuple<typename Shape::type...>{Shape::read(env, c.args[I])...};
}

template <auto Handler, Receiver kOn, class... Shape>
napi_value entry(napi_env env, napi_callback_info info) {
  static_assert(sizeof...(Shape) <= Call::kMaxArgs);
  return guarded(env, [&]() -> napi_value {
    auto c = call_info(env, info, sizeof...(Shape));
    auto args = read_args<Shape...>(env, c, std::index_sequence_for<Shape...>{});
    Ctx ctx{env, c, nullptr};
    if constexpr (kOn == Receiver::kInstance) ctx.n = instance(env, c.self);
    auto run = [&] { return std::apply([&](auto&&... a) { return Handler(ctx, std::move(a)...); }, std::move(args)); };
    using R = decltype(run());
    if constexpr (std::is_void_v<R>) {
      run();
      return js::undefined(env);
    } else if constexpr (std::is_same_v<R, asio::awaitable<Settled>>) {
      // A method's instance stays alive while its body runs.
      return start_promise(env, kOn == Receiver::kInstance ? c.self : nullptr, run());
    } else {
      static_assert(std::is_same_v<R, napi_value>);
      return run();
    }
  });
}

struct Row {
  const char* name;
  napi_callback cb;
};

template <auto Handler, class... Shape>
constexpr Row function(const char* name) {
  return {name, &entry<Handler, Receiver::kModule, Shape...>};
}
template <auto Handler, class... Shape>
constexpr Row method(const char* name) {
  return {name, &entry<Handler, Receiver::kInstance, Shape...>};
}

// "writeLog" as its native name, "write_log", which registration errors show.
std::string native_name(std::string_view js_name) {
  std::string out;
  for (char ch : js_name) {
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// ---- module functions ---------------------------------------------------------

void write_log(Ctx&, std::string level, std::string target, std::string message) {
  dc::telemetry::logging::write_log_line(level, target, message);
}

void init_logging(Ctx&, std::string folder, bool verbose) {
  if (auto ec = dc::telemetry::logging::init(folder, verbose)) throw BridgeError{"log folder: " + ec.message(), "GenericFailure"};
}

void set_crash_user(Ctx&, std::optional<std::string> user) { corvane_link::crash::set_user(std::move(user)); }

// The host's reporting, bound once; the desktop's own process leaves fatal
// signals to its shell, so no pending signal file here.
void init_crash_reporting(Ctx&, std::string dsn, std::string release, std::string environment) {
  corvane_link::crash::init(std::move(dsn), std::move(release), std::move(environment));
}

napi_value wrap_instance(napi_env env, std::shared_ptr<Native> native);

asio::awaitable<Settled> create_core_body(std::optional<std::string> text, std::shared_ptr<Runtime> rt,
                                          EnvState* st) {
  std::optional<std::string_view> view;
  if (text) view = *text;
  auto read = dc::read_core_options(view);
  if (!read.options) co_return Settled::failure(read.error);
  auto options = with_default_folders(std::move(*read.options));
  auto lock = co_await lock_data_folder(options);
  if (!lock) co_return Settled::failure(lock.error().message, lock.error().code);
  auto core = co_await start_core(std::move(options), rt->executor(), rt->pool());
  core->folder_lock = std::move(*lock);
  auto native = std::make_shared<Native>();
  native->core = std::move(core);
  native->ids = std::make_shared<IdSpace>(first_id());
  co_return Settled::value([native, st](napi_env env) {
    st->remember(native);
    return wrap_instance(env, native);
  });
}

asio::awaitable<Settled> create_core(Ctx& c, std::optional<std::string> text) {
  EnvState* st = env_state(c.env);
  return create_core_body(std::move(text), st->runtime, st);
}

#ifdef CORVANE_BRIDGE_TEST_HOOKS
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
    uint64_t rev = shared->next_rev();
    if (i == 0) run->first = rev;
    size_t at = rev - run->first;
    if (at >= run->sent_at.size()) run->sent_at.resize(at + 1, std::numeric_limits<double>::quiet_NaN());
    run->sent_at[at] = double(monotonic_ns());
    shared->emit(dc::ui_events::UiEventItem::for_conversation(rev, names[i % topics],
                                                               dc::ui_events::UiEventKind::kMessagesChanged));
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

napi_value bench_events(Ctx& c, std::shared_ptr<Native> n, uint32_t events, uint32_t topics, uint32_t counting) {
  events = std::min<uint32_t>(events, 10'000'000);
  topics = std::clamp<uint32_t>(topics, 1, 1'000'000);
  counting = std::min<uint32_t>(counting, 64);
  // The core passed in stays alive while the run lasts.
  return start_promise(c.env, c.call.args[0], bench_events_body(std::move(n), events, topics, counting));
}
#endif

// ---- methods ----------------------------------------------------------------

void m_app_active(Ctx& c, bool active) {
  if (c.n->core->telemetry) dc::telemetry::app_events::set_foreground(*c.n->core->telemetry->analytics(), active);
}

void m_close_media(Ctx& c, uint32_t id) { drop_stream(*c.n, id); }

asio::awaitable<Settled> call_body(CallArgs a) {
  dc::CallerContext ctx = dc::caller_context_or_default(a.caller);
  auto outcome = co_await a.native->core->core->run_call(std::move(ctx), std::move(a.method), dc::call_params(a.params),
                                                         a.is_query ? dc::MethodKind::kQuery : dc::MethodKind::kCommand);
  co_return Settled::text(dc::call_reply_text(outcome));
}

// The reply of a call the core answers where it is asked (a name it does not
// hold, a query that never waits), or none.
std::optional<std::string> reply_now(const CallArgs& a) {
  return a.native->core->core->answer_now(a.caller, a.method, a.params,
                                          a.is_query ? dc::MethodKind::kQuery : dc::MethodKind::kCommand);
}

// A call's body is made on the runtime only if the core cannot answer at once.
napi_value call_core(Ctx& c, std::string caller, std::string name, std::string params, bool is_query) {
  auto job = std::make_unique<Job>();
  job->room.reserve(kAnswerRoom);
  auto& a = job->call.emplace();
  a.caller = std::move(caller);
  a.method = std::move(name);
  a.params = std::move(params);
  a.is_query = is_query;
  a.native = c.n;
  return start_job(c.env, c.call.self, std::move(job));
}
napi_value m_command(Ctx& c, std::string caller, std::string name, std::string params) {
  return call_core(c, std::move(caller), std::move(name), std::move(params), false);
}
napi_value m_query(Ctx& c, std::string caller, std::string name, std::string params) {
  return call_core(c, std::move(caller), std::move(name), std::move(params), true);
}

void m_debug_panic(Ctx& c) {
  if (c.n->core->stage != dc::ClientStage::kDev) throw BridgeError{"debug_panic is for dev builds only", "GenericFailure"};
  dc::telemetry::logging::panic_hook("main", "debug panic requested");
  corvane_link::crash::fatal("thread 'main' debug panic requested");
  throw BridgeError{"debug panic requested", "GenericFailure"};
}

asio::awaitable<Settled> export_body(std::shared_ptr<Native> n, std::string dest, std::shared_ptr<Runtime> rt) {
  auto folder = dc::telemetry::logging::log_dir();
  if (!folder) co_return Settled::failure("the log is not started");
  // The desktop installs and runs the host here too: its daemon log's tail goes in.
  std::optional<std::filesystem::path> host_log;
  std::error_code ec;
  if (!n->core->host_log.empty() && std::filesystem::exists(n->core->host_log, ec)) host_log = n->core->host_log;
  dc::ClientContext identity = n->core->shared()->client_context();
  auto write = [dest = std::move(dest), folder = *folder, host_log, identity] {
    return dc::telemetry::diagnostics::write_zip(dest, folder, host_log, identity);
  };
  auto written = co_await rt->pool()->run(std::move(write));
  if (!written) co_return Settled::failure("diagnostics: " + written.error().chain());
  co_return Settled::undefined();
}

asio::awaitable<Settled> m_export_diagnostics(Ctx& c, std::string dest) {
  return export_body(c.n, std::move(dest), env_state(c.env)->runtime);
}

napi_value media_object(napi_env env, const dc::net::media_gateway::MediaResponse& r, std::optional<std::string> body,
                        std::optional<uint32_t> stream_id) {
  napi_value obj = nullptr;
  js::check(napi_create_object(env, &obj), "object");
  napi_property_descriptor props[] = {
      {"status", nullptr, nullptr, nullptr, nullptr, js::number(env, r.status), napi_default_jsproperty, nullptr},
      {"contentType", nullptr, nullptr, nullptr, nullptr, js::string(env, r.content_type), napi_default_jsproperty,
       nullptr},
      {"acceptRanges", nullptr, nullptr, nullptr, nullptr, js::string(env, r.accept_ranges), napi_default_jsproperty,
       nullptr},
      {"fromDiskCache", nullptr, nullptr, nullptr, nullptr, js::boolean(env, r.from_disk_cache),
       napi_default_jsproperty, nullptr},
  };
  js::check(napi_define_properties(env, obj, 4, props), "media object");
  if (r.content_range) js::check(napi_set_named_property(env, obj, "contentRange", js::string(env, *r.content_range)), "contentRange");
  if (r.content_length)
    js::check(napi_set_named_property(env, obj, "contentLength", js::number(env, static_cast<double>(*r.content_length))),
              "contentLength");
  if (body) js::check(napi_set_named_property(env, obj, "body", js::buffer(env, *body)), "body");
  if (stream_id) js::check(napi_set_named_property(env, obj, "streamId", js::number(env, *stream_id)), "streamId");
  return obj;
}

// Closes the stream when its account scope ends (sign-out, switch, shutdown).
asio::awaitable<void> watch_stream_scope(std::weak_ptr<Native> weak, uint32_t id, std::weak_ptr<OpenStream> stream,
                                         base::async::CancellationToken token) {
  co_await token.cancelled();
  auto n = weak.lock();
  if (!n) co_return;
  std::shared_ptr<OpenStream> gone;
  {
    std::lock_guard lk(n->media->m);
    auto it = n->media->streams.find(id);
    if (it == n->media->streams.end() || it->second != stream.lock()) co_return;
    gone = std::move(it->second);
    n->media->streams.erase(it);
  }
  n->ids->release(id);
}

asio::awaitable<Settled> fetch_media_body(std::shared_ptr<Native> n, std::optional<std::string> account,
                                          std::string url, std::optional<std::string> range,
                                          std::optional<std::string> initiator) {
  auto scope = n->core->shared()->scope_for_account(account);
  if (!scope) co_return Settled::failure("[Auth:unauthenticated] no active account");
  auto got = co_await dc::net::media_gateway::fetch(n->core->requests, scope, n->core->media, std::move(url),
                                                     std::move(range), std::move(initiator), std::nullopt);
  if (!got) co_return Settled::failure(core_error_text(got.error()));
  auto r = std::make_shared<dc::net::media_gateway::MediaResponse>(std::move(*got));
  if (r->body || !r->stream) {
    std::string bytes = r->body ? std::move(*r->body) : std::string();
    co_return Settled::value([r, bytes = std::move(bytes)](napi_env env) {
      return media_object(env, *r, bytes, std::nullopt);
    });
  }
  auto stream = std::make_shared<OpenStream>();
  stream->body = std::move(r->stream);
  r->stream.reset();
  stream->scope_token = scope->cancel_token();
  if (stream->scope_token.is_cancelled()) co_return Settled::failure("[Auth:unauthenticated] no active account");
  uint32_t id = n->ids->take();
  {
    std::lock_guard lk(n->media->m);
    n->media->streams[id] = stream;
  }
  std::weak_ptr<Native> weak = n;
  auto ex = co_await asio::this_coro::executor;
  auto watcher = watch_stream_scope(weak, id, stream, stream->scope_token);
  asio::co_spawn(ex, std::move(watcher), asio::detached);
  co_return Settled::value([r, id](napi_env env) { return media_object(env, *r, std::nullopt, id); });
}

asio::awaitable<Settled> m_fetch_media(Ctx& c, std::optional<std::string> account, std::string url,
                                       std::optional<std::string> range, std::optional<std::string> initiator) {
  return fetch_media_body(c.n, std::move(account), std::move(url), std::move(range), std::move(initiator));
}

asio::awaitable<std::optional<dc::net::http::Outcome<std::string>>> read_chunk(std::shared_ptr<OpenStream> s) {
  auto next = co_await s->body->read_some();
  co_return std::optional<dc::net::http::Outcome<std::string>>(std::move(next));
}

asio::awaitable<Settled> read_media_body(std::shared_ptr<Native> n, uint32_t id) {
  std::shared_ptr<OpenStream> s;
  {
    std::lock_guard lk(n->media->m);
    auto it = n->media->streams.find(id);
    if (it != n->media->streams.end()) s = it->second;
  }
  if (!s) co_return Settled::value([](napi_env env) { return js::null(env); });
  auto permit = co_await s->read_lock.lock();
  if (!s->body || s->scope_token.is_cancelled()) {
    drop_stream(*n, id);
    co_return Settled::value([](napi_env env) { return js::null(env); });
  }
  auto token = s->scope_token;
  auto reading = read_chunk(s);
  auto ended = token.cancelled();
  auto raced = co_await (std::move(reading) || std::move(ended));
  if (raced.index() == 1) {
    s->body.reset();
    drop_stream(*n, id);
    co_return Settled::value([](napi_env env) { return js::null(env); });
  }
  auto& next = *std::get<0>(raced);
  if (!next.ok()) {
    std::string msg = "[Network:storage_body_failed] " + next.failure().message;
    s->body.reset();
    drop_stream(*n, id);
    co_return Settled::failure(msg);
  }
  std::string chunk = std::move(next.value());
  if (chunk.empty()) {
    s->body.reset();
    drop_stream(*n, id);
    co_return Settled::value([](napi_env env) { return js::null(env); });
  }
  co_return Settled::value([chunk = std::move(chunk)](napi_env env) { return js::buffer(env, chunk); });
}

asio::awaitable<Settled> m_read_media(Ctx& c, uint32_t id) { return read_media_body(c.n, id); }

void m_flush_analytics(Ctx& c) {
  // Blocks this thread for at most about two seconds; the send runs on the runtime.
  if (c.n->core->telemetry) c.n->core->telemetry->flush();
}

template <class F>
asio::awaitable<Settled> run_then_undefined(F f) {
  f();
  co_return Settled::undefined();
}

asio::awaitable<Settled> m_foregrounded(Ctx& c) {
  return run_then_undefined([n = c.n] { n->core->kernel->publish_resumed(); });
}

asio::awaitable<Settled> auth_callback_body(std::shared_ptr<Native> n, std::string url) {
  auto shell = co_await dc::auth::complete_sign_in(n->core->sign_in, std::move(url));
  auto shared = n->core->shared();
  const auto& telemetry = shared->deps.telemetry;
  nlohmann::json reply;
  if (shell) {
    if (telemetry) telemetry->capture("sign_in_completed", nlohmann::json{{"method", "email"}});
    if (auto scope = shared->current_scope()) dc::messages::spawn_hint_stream(scope);
    reply = dc::ok_reply(shared->current_rev(), base::json::to_value(*shell));
  } else {
    if (telemetry)
      if (auto event = dc::auth::sign_in_failure_event(shell.error())) telemetry->capture(event->first, event->second);
    reply = dc::error_reply(shell.error());
  }
  std::string text;
  try {
    text = dc::reply_text(reply);
  } catch (const std::exception& e) {
    co_return Settled::failure(std::string("serialize callback result: ") + e.what());
  }
  co_return Settled::text(std::move(text));
}

asio::awaitable<Settled> m_handle_auth_callback(Ctx& c, std::string url) {
  return auth_callback_body(c.n, std::move(url));
}

asio::awaitable<Settled> m_network_changed(Ctx& c, bool online) {
  return run_then_undefined([n = c.n, online] { n->core->kernel->network_changed(online); });
}

void m_notification_opened(Ctx& c, std::optional<std::string> payload) {
  c.n->core->kernel->notification_opened(payload);
}

napi_value m_on_event(Ctx& c, napi_value fn_value) {
  napi_env env = c.env;
  EnvState* st = env_state(env);
  auto queue = std::make_shared<ListenerQueue>(listener_queue());
  js::check(napi_create_reference(env, fn_value, 1, &queue->fn), "the listener cannot be registered");
  auto hold = std::make_shared<TsfnSlot>();
  napi_value name = js::string(env, "corvane_bridge.listener");
  auto* box = new ListenerHold{hold, queue};
  napi_threadsafe_function fn = nullptr;
  napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, box, &ListenerHold::finalized,
                                                  nullptr, &ListenerHold::never_called, &fn);
  if (s != napi_ok) {
    delete box;
    napi_delete_reference(env, queue->fn);
    queue->fn = nullptr;
    throw js::Failed{s, "the listener cannot be registered"};
  }
  hold->fn = fn;
  auto listener = std::make_shared<JsListener>(hold, st->hub, queue);
  const auto& n = c.n;
  uint32_t id = n->ids->take();
  base::async::Task task = n->core->kernel->add_listener(listener);
  {
    std::lock_guard lk(n->listeners->m);
    n->listeners->entries[id] = ListenerEntry{std::move(task), listener};
  }
  return js::number(env, id);
}

asio::awaitable<Settled> m_power_changed(Ctx& c, bool awake) {
  return run_then_undefined([n = c.n, awake] { n->core->kernel->power_changed(awake); });
}

void m_push_audio(Ctx& c, std::string stream, std::string_view audio) {
  // Copied once, into the recording's queue; the Buffer is not kept.
  c.n->core->kernel->push_audio(stream, audio);
}

asio::awaitable<Settled> card_html_body(std::shared_ptr<Native> n, std::optional<std::string> account,
                                        std::string conv, std::string message, uint32_t index) {
  auto scope = n->core->shared()->scope_for_account(account);
  auto null_result = Settled::value([](napi_env env) { return js::null(env); });
  if (!scope) co_return null_result;
  auto* sqlite = dynamic_cast<dc::storage::SqliteAccountStore*>(scope->store().get());
  if (!sqlite) co_return null_result;
  auto html = co_await dc::storage::message_card_html(sqlite->store(), std::move(conv), std::move(message), index);
  if (!html || !*html) co_return null_result;
  co_return Settled::text(std::move(**html));
}

asio::awaitable<Settled> m_read_card_html(Ctx& c, std::optional<std::string> account, std::string conv,
                                          std::string message, uint32_t index) {
  return card_html_body(c.n, std::move(account), std::move(conv), std::move(message), index);
}

napi_value m_remove_event_listener(Ctx& c, uint32_t id) {
  const auto& n = c.n;
  std::optional<ListenerEntry> e;
  {
    std::lock_guard lk(n->listeners->m);
    auto it = n->listeners->entries.find(id);
    if (it != n->listeners->entries.end()) {
      e = std::move(it->second);
      n->listeners->entries.erase(it);
    }
  }
  if (!e) return js::boolean(c.env, false);
  e->listener->close();
  env_state(c.env)->hub->forget(c.env, *e->listener->queue());
  e->task.abort();
  n->ids->release(id);
  return js::boolean(c.env, true);
}

asio::awaitable<Settled> startup_body(std::shared_ptr<Native> n) {
  auto shared = n->core->shared();
  {
    auto paths = dc::migration::legacy_paths(shared->data_dir.string(), shared->stage);
    dc::migration::KernelHostOptions o;
    o.kernel = shared;
    o.legacy_vault = n->core->file_vault;
    o.client = n->core->services->http;
    o.web_origin = n->core->web_origin;
    o.import_computers = n->core->import_computers;
    o.set_launch_at_login = n->core->set_launch_at_login;
    dc::migration::KernelMigrationHost host(std::move(o));
    auto migrated = co_await dc::migration::run_startup_migration(host, std::move(paths));
    (void)migrated;  // its own log says what happened; start-up goes on either way
  }
  if (shared->deps.host) shared->deps.host->startup_check(shared);
  if (auto scope = shared->current_scope(); scope && shared->deps.shell) {
    auto refreshed = co_await shared->deps.shell->refresh_shell(scope);
    (void)refreshed;  // offline or refused: the next refresh tries again
  }
  co_return Settled::undefined();
}

asio::awaitable<Settled> m_run_startup_migration(Ctx& c) { return startup_body(c.n); }

asio::awaitable<Settled> m_set_system_languages(Ctx& c, std::vector<std::string> langs) {
  return run_then_undefined([n = c.n, langs = std::move(langs)]() mutable {
    n->core->kernel->set_system_languages(std::move(langs));
  });
}

asio::awaitable<Settled> shutdown_body(std::shared_ptr<Native> n) {
  abort_listeners(*n);
  close_streams(*n);
  auto shared = n->core->shared();
  {
    auto guard = co_await dc::scope::lock_account_switch(shared);
    co_await dc::scope::close_account_scope(shared, guard);
  }
  // The store is closed: the next core of this folder may start.
  n->core->folder_lock.reset();
  co_return Settled::undefined();
}

asio::awaitable<Settled> m_shutdown(Ctx& c) { return shutdown_body(c.n); }

void m_window_closed(Ctx& c, std::string w) {
  c.n->core->kernel->window_closed(w);
  if (c.n->core->telemetry) dc::telemetry::app_events::window_closed(*c.n->core->telemetry->analytics(), w);
}

void m_window_focused(Ctx& c, std::optional<std::string> w) {
  if (c.n->core->telemetry) dc::telemetry::app_events::screen_from_focus(*c.n->core->telemetry->analytics(), w);
  c.n->core->kernel->window_focused(std::move(w));
}

// ---- the tables ----------------------------------------------------------------

// The module's functions, in the order `Object.keys` lists them.
constexpr Row kFunctions[] = {
    function<&write_log, arg::Text, arg::Text, arg::Text>("writeLog"),
    function<&create_core, arg::OptText>("createCore"),
    function<&init_logging, arg::Text, arg::Bool>("initLogging"),
    function<&set_crash_user, arg::OptText>("setCrashUser"),
    function<&init_crash_reporting, arg::Text, arg::Text, arg::Text>("initCrashReporting"),
};

// The methods of `DesktopCoreBridge`.
constexpr Row kMethods[] = {
    method<&m_app_active, arg::Bool>("appActive"),
    method<&m_close_media, arg::U32>("closeMedia"),
    method<&m_command, arg::Text, arg::Text, arg::Text>("command"),
    method<&m_debug_panic>("debugPanic"),
    method<&m_export_diagnostics, arg::Text>("exportDiagnostics"),
    method<&m_fetch_media, arg::OptText, arg::Text, arg::OptText, arg::OptText>("fetchMedia"),
    method<&m_flush_analytics>("flushAnalytics"),
    method<&m_foregrounded>("foregrounded"),
    method<&m_handle_auth_callback, arg::Text>("handleAuthCallback"),
    method<&m_network_changed, arg::Bool>("networkChanged"),
    method<&m_notification_opened, arg::OptText>("notificationOpened"),
    method<&m_on_event, arg::Listener>("onEvent"),
    method<&m_power_changed, arg::Bool>("powerChanged"),
    method<&m_push_audio, arg::Text, arg::Bytes>("pushAudio"),
    method<&m_query, arg::Text, arg::Text, arg::Text>("query"),
    method<&m_read_card_html, arg::OptText, arg::Text, arg::Text, arg::U32>("readCardHtml"),
    method<&m_read_media, arg::U32>("readMedia"),
    method<&m_remove_event_listener, arg::U32>("removeEventListener"),
    method<&m_run_startup_migration>("runStartupMigration"),
    method<&m_set_system_languages, arg::TextList>("setSystemLanguages"),
    method<&m_shutdown>("shutdown"),
    method<&m_window_closed, arg::Text>("windowClosed"),
    method<&m_window_focused, arg::OptText>("windowFocused"),
};

#ifdef CORVANE_BRIDGE_TEST_HOOKS
// Not enumerable: the module's surface stays what the app sees.
constexpr Row kHooks[] = {
    function<&bench_events, arg::Instance, arg::U32, arg::U32, arg::U32>("__benchEvents"),
};
#endif

// ---- class and instances -----------------------------------------------------

napi_value construct(napi_env env, napi_callback_info info) {
  EnvState* st = env_state(env);
  if (st && st->constructing) {
    napi_value self = nullptr;
    napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
    return self;
  }
  js::throw_error(env, "Class contains no `constructor`, can not new it!", "GenericFailure");
  return nullptr;
}

void finalize_native(napi_env, void* data, void*) { delete static_cast<std::shared_ptr<Native>*>(data); }

napi_value wrap_instance(napi_env env, std::shared_ptr<Native> native) {
  EnvState* st = env_state(env);
  napi_value ctor = nullptr;
  if (!st || !st->ctor || napi_get_reference_value(env, st->ctor, &ctor) != napi_ok || !ctor)
    throw js::Failed{napi_invalid_arg,
                     "the constructor of class `DesktopCoreBridge` is not available for converting the value"};
  napi_value obj = nullptr;
  st->constructing = true;
  napi_status s = napi_new_instance(env, ctor, 0, nullptr, &obj);
  st->constructing = false;
  js::check(s, "new instance");
  auto* box = new std::shared_ptr<Native>(std::move(native));
  s = napi_wrap(env, obj, box, &finalize_native, nullptr, nullptr);
  if (s != napi_ok) {
    delete box;
    throw js::Failed{s, "wrap failed"};
  }
  s = napi_type_tag_object(env, obj, &kInstanceTag);
  if (s != napi_ok) {
    void* raw = nullptr;
    napi_remove_wrap(env, obj, &raw);
    delete static_cast<std::shared_ptr<Native>*>(raw);
    throw js::Failed{s, "type tag failed"};
  }
  return obj;
}

// Teardown of an environment: listeners aborted, functions released, cores
// cancelled, and the runtime joined once no environment holds it.
void cleanup(void* arg) {
  auto* st = static_cast<EnvState*>(arg);
  std::vector<std::shared_ptr<Native>> live;
  {
    std::lock_guard lk(st->inst_m);
    for (auto& w : st->instances)
      if (auto n = w.lock()) live.push_back(std::move(n));
    st->instances.clear();
  }
  for (auto& n : live) {
    abort_listeners(*n);
    close_streams(*n);
    n->core->shared()->root_token.cancel();
    // A terminated worker never shuts its cores down: their folders go now.
    n->core->kernel->remove_memory_base();
  }
  st->settler->release(napi_tsfn_abort);
  st->hub->slot->release(napi_tsfn_abort);
  live.clear();
  st->runtime.reset();
}

void free_env_state(napi_env env, void* data, void*) {
  auto* st = static_cast<EnvState*>(data);
  if (st->ctor) napi_delete_reference(env, st->ctor);
  st->hub->drop_refs(env);
  delete st;
}

napi_value init(napi_env env, napi_value exports) {
  auto* st = new EnvState();
  st->env = env;
  st->runtime = Runtime::acquire();
  if (napi_set_instance_data(env, st, &free_env_state, nullptr) != napi_ok) {
    delete st;
    js::throw_error(env, "instance data failed", "GenericFailure");
    return nullptr;
  }

  napi_value settler_name = js::string(env, "corvane_bridge.settle");
  auto* box = new std::shared_ptr<TsfnSlot>(st->settler);
  napi_threadsafe_function settler = nullptr;
  napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, settler_name, 0, 1, box, &TsfnSlot::finalized,
                                                  nullptr, &settle, &settler);
  if (s != napi_ok) {
    delete box;
    js::throw_status(env, s, "Failed to create the settling function");
    return nullptr;
  }
  st->settler->fn = settler;
  napi_unref_threadsafe_function(env, settler);

  // Unreferenced: the listeners' own functions hold the event loop.
  napi_value hub_name = js::string(env, "corvane_bridge.events");
  auto* hub_box = new std::shared_ptr<TsfnSlot>(st->hub->slot);
  napi_threadsafe_function hub = nullptr;
  s = napi_create_threadsafe_function(env, nullptr, nullptr, hub_name, 0, 1, hub_box, &TsfnSlot::finalized, nullptr,
                                      &deliver_events, &hub);
  if (s != napi_ok) {
    delete hub_box;
    js::throw_status(env, s, "Failed to create the event function");
    return nullptr;
  }
  st->hub->slot->fn = hub;
  napi_unref_threadsafe_function(env, hub);
  if (s = install_delivery(env, *st->hub); s != napi_ok) {
    js::throw_status(env, s, "Failed to create the event function");
    return nullptr;
  }
  napi_add_env_cleanup_hook(env, &cleanup, st);

  for (const Row& f : kFunctions) {
    napi_value fn = nullptr;
    s = napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.cb, nullptr, &fn);
    if (s == napi_ok) s = napi_set_named_property(env, exports, f.name, fn);
    if (s != napi_ok) {
      js::throw_status(env, s, "Failed to register function `" + native_name(f.name) + "`");
      return nullptr;
    }
  }

#ifdef CORVANE_BRIDGE_TEST_HOOKS
  for (const Row& h : kHooks) {
    napi_property_descriptor hook{h.name, nullptr, h.cb, nullptr, nullptr, nullptr, napi_default, nullptr};
    if (napi_define_properties(env, exports, 1, &hook) != napi_ok) return nullptr;
  }
#endif
  constexpr auto kAttrs = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  std::array<napi_property_descriptor, std::size(kMethods)> methods{};
  for (size_t i = 0; i < methods.size(); ++i)
    methods[i] = napi_property_descriptor{kMethods[i].name, nullptr, kMethods[i].cb, nullptr, nullptr, nullptr, kAttrs,
                                          nullptr};
  napi_value cls = nullptr;
  s = napi_define_class(env, "DesktopCoreBridge", NAPI_AUTO_LENGTH, &construct, nullptr, methods.size(),
                        methods.data(), &cls);
  if (s == napi_ok) s = napi_create_reference(env, cls, 1, &st->ctor);
  if (s == napi_ok) s = napi_set_named_property(env, exports, "DesktopCoreBridge", cls);
  if (s != napi_ok) {
    js::throw_status(env, s, "Failed to register class `DesktopCoreBridge`");
    return nullptr;
  }
  return exports;
}

}  // namespace
}  // namespace corvane_bridge

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  desktop_core::net::http::prepare_process();
  return corvane_bridge::init(env, exports);
}
