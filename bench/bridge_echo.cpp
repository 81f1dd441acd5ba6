// The baseline of the bridge call benchmark: a bare Node-API echo. `echo(text)`
// hands the text to a worker thread, which sends it straight back through one
// thread-safe function that resolves the promise. Everything the bridge adds
// (runtime task, caller and params parsing, the catalog, the reply) is absent.
#include <node_api.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

// One call in flight. echo allocates it, the queue and the thread-safe function pass on the bare
// pointer, and settle deletes it.
struct Item {
  napi_deferred deferred;
  std::string text;
};

// The mutex guards queue and stop, which the worker shares. pending needs no lock because echo and
// settle both run on the JavaScript thread.
struct Echo {
  napi_threadsafe_function tsfn = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item*> queue;
  size_t pending = 0;
  std::thread worker;
  bool stop = false;

  void run() {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      if (stop) return;
      Item* it = queue.front();
      queue.pop_front();
      // Unlocked during the hand-over, so echo can queue more text without waiting for it.
      lk.unlock();
      napi_call_threadsafe_function(tsfn, it, napi_tsfn_nonblocking);
      lk.lock();
    }
  }
};

void settle(napi_env env, napi_value, void* ctx, void* data) {
  auto* it = static_cast<Item*>(data);
  auto* e = static_cast<Echo*>(ctx);
  // env is null when the function is being torn down; no JavaScript may run then, and only the
  // item is freed.
  if (env) {
    napi_value s = nullptr;
    napi_create_string_utf8(env, it->text.data(), it->text.size(), &s);
    napi_resolve_deferred(env, it->deferred, s);
    // Undoes the reference echo took for the first outstanding call, so an idle module doesn't
    // keep the process alive.
    if (--e->pending == 0) napi_unref_threadsafe_function(env, e->tsfn);
  }
  delete it;
}

napi_value echo(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  void* data = nullptr;
  napi_get_cb_info(env, info, &argc, &arg, nullptr, &data);
  auto* e = static_cast<Echo*>(data);
  size_t len = 0;
  // Asks only for the length. Anything but a string throws at once instead of returning a rejected
  // promise.
  if (napi_get_value_string_utf8(env, arg, nullptr, 0, &len) != napi_ok) {
    napi_throw_type_error(env, "StringExpected", "expected a string");
    return nullptr;
  }
  auto* it = new Item{};
  it->text.resize(len);
  // The size includes the terminating NUL: "abc" has len 3 and passes 4, and the NUL lands on the
  // string's own terminator.
  napi_get_value_string_utf8(env, arg, it->text.data(), len + 1, &len);
  napi_value promise = nullptr;
  napi_create_promise(env, &it->deferred, &promise);
  // Only the step from 0 to 1 takes a reference, so overlapping calls share one.
  if (e->pending++ == 0) napi_ref_threadsafe_function(env, e->tsfn);
  {
    std::lock_guard lk(e->m);
    e->queue.push_back(it);
  }
  e->cv.notify_one();
  return promise;
}

void cleanup(void* arg) {
  auto* e = static_cast<Echo*>(arg);
  {
    // Set under the lock, so the worker can't miss the wake-up between testing stop and going to
    // sleep.
    std::lock_guard lk(e->m);
    e->stop = true;
  }
  e->cv.notify_one();
  // Joined before the release, so the worker can't call a released function.
  e->worker.join();
  napi_release_threadsafe_function(e->tsfn, napi_tsfn_abort);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  auto* e = new Echo();
  napi_value name = nullptr;
  napi_create_string_utf8(env, "bench_echo", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, e, &settle, &e->tsfn);
  napi_unref_threadsafe_function(env, e->tsfn);
  // Started once tsfn is filled in, because run reads it without a lock.
  e->worker = std::thread([e] { e->run(); });
  napi_add_env_cleanup_hook(env, &cleanup, e);
  napi_value fn = nullptr;
  napi_create_function(env, "echo", NAPI_AUTO_LENGTH, &echo, e, &fn);
  napi_set_named_property(env, exports, "echo", fn);
  return exports;
}
