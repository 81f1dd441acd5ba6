#pragma once
// Event listeners: each listener's bounded queue of texts, the one event hub
// per environment that hands them to the JavaScript thread, and the listener
// the core's UI channel delivers to.
//
// Thread safety: `JsListener::deliver` and `EventHub::post` are called from
// the core's forwarders on any thread; the hub's delivery state, the queues'
// `fn` and `released`, and everything declared at the bottom run on the
// JavaScript thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <node_api.h>

#include "base/async/task.h"
#include "bridge/js.h"
#include "bridge/tsfn_slot.h"
#include "desktop-core/kernel/forwarder.h"

namespace corvane_bridge {

namespace dc = desktop_core;

// Texts all below 0x80 become JavaScript strings by a copy, without UTF-8 decoding.
inline bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
inline napi_status make_string(napi_env env, std::string_view text, bool ascii, napi_value* out) {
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

struct ListenerEntry {
  base::async::Task task;
  std::shared_ptr<JsListener> listener;
};

struct ListenerTable {
  std::mutex m;
  std::unordered_map<uint32_t, ListenerEntry> entries;
};

// The hub's thread-safe function: takes what waits and calls the listeners.
void deliver_events(napi_env env, napi_value, void*, void* data);
// The JavaScript half of the hand-over and what schedules its next turn.
napi_status install_delivery(napi_env env, EventHub& hub);

}  // namespace corvane_bridge
