// The module's functions and the methods of `DesktopCoreBridge`: each takes
// its arguments by value and, when it has to wait, hands them to a body that
// runs on the runtime.
//
// Thread safety: the handlers run on the JavaScript thread; the bodies on the
// runtime, holding what they use by shared pointer.
#include "bridge/methods.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>


#include "base/files/env.h"
#include "base/json/json.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/forwarder.h"
#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/options.h"
#include "desktop-core/kernel/reply.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/migration/kernel_host.h"
#include "desktop-core/migration/legacy.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/telemetry/app_events.h"
#include "desktop-core/telemetry/daily_log.h"
#include "desktop-core/telemetry/diagnostics.h"
#include "product/crash.h"

namespace corvane_bridge {
namespace {

// Items a listener's queue holds while JavaScript is busy; past it the forwarder
// counts what it cannot hand over and leads the next batch with resync_required.
constexpr size_t kListenerQueue = 1024;

// A number the test module may take from the environment instead of `fallback`.
template <class T>
T hook_number([[maybe_unused]] const char* var, T fallback) {
#ifdef CORVANE_BRIDGE_TEST_HOOKS
  // A variable that is unset or empty gives the fallback, and so does text that std::stoul
  // refuses: "64" yields 64, "abc" throws and yields the fallback.
  if (const char* v = std::getenv(var); v && *v) {
    try {
      return static_cast<T>(std::stoul(v));
    } catch (const std::exception&) {
    }
  }
#endif
  return fallback;
}

// Read at each registration, so a changed variable applies to listeners added later, not to queues
// that already exist.
size_t listener_queue() { return hook_number<size_t>("CORVANE_BRIDGE_LISTENER_QUEUE", kListenerQueue); }
// The first id of a core's IdSpace, from which event listeners and media streams both draw their
// ids.
uint32_t first_id() { return hook_number<uint32_t>("CORVANE_BRIDGE_FIRST_ID", 1); }

}  // namespace

// ---- module functions ---------------------------------------------------------

void write_log(Ctx&, std::string level, std::string target, std::string message) {
  dc::telemetry::logging::write_log_line(level, target, message);
}

void init_logging(Ctx&, std::string folder, bool verbose) {
  if (auto ec = dc::telemetry::logging::init(folder, verbose)) throw BridgeError{"log folder: " + ec.message(), "GenericFailure"};
}

void set_crash_user(Ctx&, std::optional<std::string> user) { product::crash::set_user(std::move(user)); }

// The host's reporting, bound once; the desktop's own process leaves fatal
// signals to its shell, so no pending signal file here.
void init_crash_reporting(Ctx&, std::string dsn, std::string release, std::string environment) {
  product::crash::init(std::move(dsn), std::move(release), std::move(environment));
}

napi_value wrap_instance(napi_env env, std::shared_ptr<Native> native);

// Brings up one core: options, default folders, folder lock, start, and then the JavaScript object
// around it. Bad options or a lock that is not granted settle as a failure before any core is
// started. The instance is wrapped in the function given to Settled::value, because that needs the
// environment.
asio::awaitable<Settled> create_core_body(std::optional<std::string> text, std::shared_ptr<Runtime> rt,
                                          EnvState* st) {
  std::optional<std::string_view> view;
  // The view points into text, which lives in the coroutine's frame and so outlasts the read of
  // the options.
  if (text) view = *text;
  auto read = dc::read_core_options(view);
  if (!read.options) co_return Settled::failure(read.error);
  auto options = with_default_folders(std::move(*read.options));
  // Taken before start_core, so two cores do not work in one data folder at the same time.
  auto lock = co_await lock_data_folder(options, *base::Clock::system());
  if (!lock) co_return Settled::failure(lock.error().message, lock.error().code);
  auto core = co_await start_core(std::move(options), rt->executor(), rt->pool());
  // The core owns the lock from here on; shutdown_body gives it up once the store is closed.
  core->folder_lock = std::move(*lock);
  auto native = std::make_shared<Native>();
  native->core = std::move(core);
  native->ids = std::make_shared<IdSpace>(first_id());
  co_return Settled::value([native, st](napi_env env) {
    st->remember(native);
    return wrap_instance(env, native);
  });
}

// Not a coroutine itself: it reads what it needs from the Ctx at once and hands the body its own
// copies, so the body never touches the reference after a suspension. The other handlers with a
// separate body work the same way.
asio::awaitable<Settled> create_core(Ctx& c, std::optional<std::string> text) {
  EnvState* st = env_state(c.env);
  return create_core_body(std::move(text), st->runtime, st);
}

// ---- methods ----------------------------------------------------------------

void m_app_active(Ctx& c, bool active) {
  // Telemetry is optional; without it the change of foreground is not recorded anywhere here.
  if (c.n->core->telemetry) dc::telemetry::app_events::set_foreground(*c.n->core->telemetry->analytics(), active);
}

// Takes the arguments by value, so the caller and parameters stay alive in the frame while the
// call waits. Whatever the outcome, it settles with the reply text, so JavaScript has to read that
// text to learn whether the command or query succeeded.
asio::awaitable<Settled> call_body(CallArgs a) {
  dc::CallerContext ctx = dc::caller_context_or_default(a.caller);
  auto outcome = co_await a.native->core->core->run_call(std::move(ctx), std::move(a.method), dc::facade::call_params(a.params),
                                                         a.is_query ? dc::MethodKind::kQuery : dc::MethodKind::kCommand);
  co_return Settled::text(dc::facade::call_reply_text(outcome));
}

// The reply of a call the core answers where it is asked (a name it does not
// hold, a query that never waits), or none.
std::optional<std::string> reply_now(const CallArgs& a) {
  // Only reads the arguments, so when there is no answer at once the same CallArgs can still go
  // whole to call_body.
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
  // Chooses the MethodKind in both reply_now and call_body; the two must map it alike, or a call
  // would be tried as one kind and run as the other.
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

// Refused outside the dev stage before anything is logged or reported. The log line comes ahead of
// the crash report, and the final throw is reached only if the fatal report returns.
void m_debug_panic(Ctx& c) {
  if (c.n->core->stage != dc::ClientStage::kDev) throw BridgeError{"debug_panic is for dev builds only", "GenericFailure"};
  dc::telemetry::logging::panic_hook("main", "debug panic requested");
  product::crash::fatal("thread 'main' debug panic requested");
  throw BridgeError{"debug panic requested", "GenericFailure"};
}

asio::awaitable<Settled> export_body(std::shared_ptr<Native> n, std::string dest, std::shared_ptr<Runtime> rt) {
  auto folder = dc::telemetry::logging::log_dir();
  if (!folder) co_return Settled::failure("the log is not started");
  // The desktop installs and runs the host here too: its daemon log's tail goes in.
  std::optional<std::filesystem::path> host_log;
  // A path that is configured but not there is left out, so the export goes ahead with the app's
  // own log alone.
  if (!n->core->host_log.empty() && base::files::path_exists(n->core->host_log)) host_log = n->core->host_log;
  dc::ClientContext identity = n->core->shared()->client_context();
  const int64_t now = n->core->shared()->deps.clock->wall_ms();
  // Everything the write needs is captured by value, with the identity and the time fixed
  // beforehand, because it runs on a pool thread.
  auto write = [dest = std::move(dest), folder = *folder, host_log, identity, now] {
    return dc::telemetry::diagnostics::write_zip(dest, folder, host_log, identity, now);
  };
  // The zip is written on the pool so that file work does not hold up the runtime; rt is a
  // parameter of this coroutine and keeps the pool there until the write is done.
  auto written = co_await rt->pool()->run(std::move(write));
  if (!written) co_return Settled::failure("diagnostics: " + written.error().chain());
  co_return Settled::undefined();
}

asio::awaitable<Settled> m_export_diagnostics(Ctx& c, std::string dest) {
  return export_body(c.n, std::move(dest), env_state(c.env)->runtime);
}

void m_flush_analytics(Ctx& c) {
  // Blocks this thread for at most about two seconds; the send runs on the runtime.
  if (c.n->core->telemetry) c.n->core->telemetry->flush();
}

// An awaitable starts only when it is run, so f is called on the runtime and not on the JavaScript
// thread that made it. It is called exactly once, from the coroutine's own frame, so it must own
// what it captures; the handlers capture c.n by value for this reason.
template <class F>
asio::awaitable<Settled> run_then_undefined(F f) {
  f();
  co_return Settled::undefined();
}

asio::awaitable<Settled> m_foregrounded(Ctx& c) {
  return run_then_undefined([n = c.n] { n->core->kernel->publish_resumed(); });
}

// Finishes a sign-in from its callback URL. A refused sign-in is still settled with text, an error
// reply; Settled::failure is left for a reply that cannot be turned into text.
asio::awaitable<Settled> auth_callback_body(std::shared_ptr<Native> n, std::string url) {
  auto shell = co_await dc::auth::complete_sign_in(n->core->sign_in, std::move(url));
  auto shared = n->core->shared();
  const auto& telemetry = shared->deps.telemetry;
  nlohmann::json reply;
  if (shell) {
    if (telemetry) telemetry->capture("sign_in_completed", nlohmann::json{{"method", "email"}});
    // The scope is asked for after the sign-in has completed; if there is none, no hint stream is
    // started and the reply is still a success.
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

// Registers a JavaScript function for the core's events and returns the id that removes it. The
// queue holds the function, the hold keeps the event loop running, and the JsListener ties both to
// the hub that makes the actual calls. Until the thread-safe function exists, each failure has to
// undo the earlier steps by hand.
napi_value m_on_event(Ctx& c, napi_value fn_value) {
  napi_env env = c.env;
  EnvState* st = env_state(env);
  auto queue = std::make_shared<ListenerQueue>(listener_queue());
  js::check(napi_create_reference(env, fn_value, 1, &queue->fn), "the listener cannot be registered");
  auto hold = std::make_shared<TsfnSlot>();
  napi_value name = js::string(env, "corvane_bridge.listener");
  // Owned by the thread-safe function once that is created: its finalizer deletes the box, marks
  // the queue released and drops the function's reference when nothing is left to deliver.
  auto* box = new ListenerHold{hold, queue};
  napi_threadsafe_function fn = nullptr;
  // The one initial thread is the listener itself, whose close releases it and so brings on the
  // finalizer. No JavaScript function is given here, which Node-API allows because a call handler
  // is.
  napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, box, &ListenerHold::finalized,
                                                  nullptr, &ListenerHold::never_called, &fn);
  // No thread-safe function means no finalizer, so the box and the reference must be freed here.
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
  // Forwarders may queue texts from this point on, but they are delivered on the JavaScript
  // thread, which is still in this call; the caller therefore has the id before its function first
  // runs.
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

// Settles with null for everything that keeps the card from being read: no scope, a store that is
// not the SQLite one, a failed read or a message without HTML. JavaScript cannot tell these apart.
asio::awaitable<Settled> card_html_body(std::shared_ptr<Native> n, std::optional<std::string> account,
                                        std::string conv, std::string message, uint32_t index) {
  auto scope = n->core->shared()->scope_for_account(account);
  auto null_result = Settled::value([](napi_env env) { return js::null(env); });
  if (!scope) co_return null_result;
  auto* sqlite = dynamic_cast<dc::storage::SqliteAccountStore*>(scope->store().get());
  if (!sqlite) co_return null_result;
  auto html = co_await dc::storage::message_card_html(sqlite->store(), std::move(conv), std::move(message), index);
  // Two layers: the outer result says whether the read worked, the inner one whether there is any
  // HTML.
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
      // Taken out under the mutex, so a second removal of the same id returns false and the steps
      // below run without the table locked.
      e = std::move(it->second);
      n->listeners->entries.erase(it);
    }
  }
  if (!e) return js::boolean(c.env, false);
  // From here deliver answers kClosing and queues nothing more. The thread-safe function's
  // finalizer may come later; by then forget has cleared the function's reference, and the
  // finalizer does not delete it twice.
  e->listener->close();
  // Closing alone would still deliver texts already handed over; this also blanks the listener in
  // the current hand-over, so its function is not called after removal.
  env_state(c.env)->hub->forget(c.env, *e->listener->queue());
  e->task.abort();
  // Given back last, when the table entry is gone and the listener is closed, so a new holder of
  // the id does not meet the old one.
  n->ids->release(id);
  return js::boolean(c.env, true);
}

// Runs the migration, the host's start-up check and a shell refresh strictly in turn. The results
// of the first and last are dropped on purpose, so neither an unfinished migration nor being
// offline makes this settle as a failure.
asio::awaitable<Settled> startup_body(std::shared_ptr<Native> n) {
  auto shared = n->core->shared();
  {
    auto paths = dc::migration::legacy_paths(shared->data_dir.string());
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
  // Asked only after the migration, so the account that is current by then is the one refreshed;
  // with nobody signed in the step is skipped.
  if (auto scope = shared->current_scope(); scope && shared->deps.shell) {
    auto refreshed = co_await shared->deps.shell->refresh_shell(scope);
    (void)refreshed;  // offline or refused: the next refresh tries again
  }
  co_return Settled::undefined();
}

asio::awaitable<Settled> m_run_startup_migration(Ctx& c) { return startup_body(c.n); }

asio::awaitable<Settled> m_set_system_languages(Ctx& c, std::vector<std::string> langs) {
  // Mutable because the call moves the list out of the capture; that works as run_then_undefined
  // calls it a single time.
  return run_then_undefined([n = c.n, langs = std::move(langs)]() mutable {
    n->core->kernel->set_system_languages(std::move(langs));
  });
}

// Takes the core down from the outside in: listeners and media streams first, then the account
// scope, and the folder lock at the very end. Releasing the lock earlier would let another core
// open the folder while this one still had its store open.
asio::awaitable<Settled> shutdown_body(std::shared_ptr<Native> n) {
  abort_listeners(*n);
  close_streams(*n);
  auto shared = n->core->shared();
  {
    // The guard keeps an account switch from running while the scope closes, and is let go at the
    // end of this block, before the folder lock.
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
  // The name is moved away here, so telemetry has to read it first; in the other order it would
  // see a moved-from string.
  c.n->core->kernel->window_focused(std::move(w));
}

}  // namespace corvane_bridge
