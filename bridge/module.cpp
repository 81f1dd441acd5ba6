// corvane_bridge.node: the module functions and the `DesktopCoreBridge` class.
//
// JavaScript calls arrive on the JavaScript thread; promise bodies, listener
// forwarders and the core's own work run on the process-wide runtime. Results
// come back only through thread-safe functions: one per environment settles
// promises (referenced only while some are pending, so an idle module never
// keeps Node alive), and one carries the events of all its listeners, each
// through the listener's own bounded queue, to a small JavaScript loop that
// calls them a few milliseconds a turn.
//
// Thread safety: registration and teardown run on the JavaScript thread.
#include <node_api.h>

#include <array>

#include "bridge/methods.h"
#include "desktop-core/net/http_client.h"

namespace corvane_bridge {
namespace {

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
