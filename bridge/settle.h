#pragma once
// Call settlement: what a promise body ends with, the job that carries one
// promise from its call to its settling, and the environment's state that
// settles them, one hand-over for a burst of answers.
//
// Thread safety: jobs are made and settled on the JavaScript thread and run
// on the runtime; `hand_over` may be called from any thread. `EnvState` is
// the JavaScript thread's, except `instances` (under `inst_m`) and the slots.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <node_api.h>

#include "bridge/listeners.h"
#include "bridge/runtime.h"
#include "bridge/tsfn_slot.h"

namespace corvane_bridge {

namespace asio = boost::asio;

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
void hand_over(TsfnSlot& slot, const std::shared_ptr<SettleQueue>& queue, std::vector<Job*>& jobs);

// The body of a call that has to wait, and the reply of one the core answers
// at once (or none); both read on the runtime.
asio::awaitable<Settled> call_body(CallArgs a);
std::optional<std::string> reply_now(const CallArgs& a);

// Runs jobs on the runtime (launcher.cpp).
class Launcher;
std::shared_ptr<Launcher> make_launcher(std::shared_ptr<TsfnSlot> slot, std::shared_ptr<SettleQueue> queue);
// JavaScript thread: the job starts at once.
void launch(Launcher& launcher, const asio::any_io_executor& ex, std::unique_ptr<Job> job);

struct EnvState {
  napi_env env = nullptr;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<TsfnSlot> settler = std::make_shared<TsfnSlot>();
  std::shared_ptr<SettleQueue> settle_queue = std::make_shared<SettleQueue>();
  std::shared_ptr<Launcher> launcher = make_launcher(settler, settle_queue);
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

// The settling function's call: settles every job handed over.
void settle(napi_env env, napi_value, void*, void* data);
EnvState* env_state(napi_env env);
// Makes the promise of `job` (a body or a call) and hands the job to the runtime.
napi_value start_job(napi_env env, napi_value keep_alive, std::unique_ptr<Job> job);
// Spawns `body` on the runtime and answers its promise.
napi_value start_promise(napi_env env, napi_value keep_alive, asio::awaitable<Settled> body);

}  // namespace corvane_bridge
