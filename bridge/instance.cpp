// The instance's teardown of its listeners and streams, and the class's
// wrapping and unwrapping (instance.h). Teardown may run on any thread; the
// rest on the JavaScript thread.
#include "bridge/instance.h"

#include "bridge/settle.h"

namespace corvane_bridge {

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

}  // namespace corvane_bridge
