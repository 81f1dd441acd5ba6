#pragma once
// One thread-safe function and whether it is still there.
//
// Thread safety: `call` and `release` may be called from any thread; the
// finalizer runs on the JavaScript thread (or at teardown with no environment).
#include <memory>
#include <mutex>

#include <node_api.h>

namespace corvane_bridge {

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

}  // namespace corvane_bridge
