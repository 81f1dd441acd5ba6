// Delivery of listener texts on the JavaScript thread: a hand-over's strings
// made once per distinct text, and a small JavaScript loop calling the
// listeners a few milliseconds a turn. Everything here runs on the JavaScript
// thread.
#include "bridge/listeners.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <limits>

#include "desktop-core/kernel/log.h"

namespace corvane_bridge {
namespace {

constexpr std::string_view kTarget = "corvane_bridge";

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

}  // namespace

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

}  // namespace corvane_bridge
