#pragma once
// The handlers the tables in module.cpp name: the module's functions and the
// methods of `DesktopCoreBridge`, each in the shape its row reads.
//
// Thread safety: the JavaScript thread; a handler that returns a body hands
// its arguments to it by value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <node_api.h>

#include "bridge/entry.h"

namespace corvane_bridge {

// Module functions.
void write_log(Ctx&, std::string level, std::string target, std::string message);
void init_logging(Ctx&, std::string folder, bool verbose);
void set_crash_user(Ctx&, std::optional<std::string> user);
void init_crash_reporting(Ctx&, std::string dsn, std::string release, std::string environment);
asio::awaitable<Settled> create_core(Ctx& c, std::optional<std::string> text);

// Methods.
void m_app_active(Ctx& c, bool active);
void m_close_media(Ctx& c, uint32_t id);
napi_value m_command(Ctx& c, std::string caller, std::string name, std::string params);
napi_value m_query(Ctx& c, std::string caller, std::string name, std::string params);
void m_debug_panic(Ctx& c);
asio::awaitable<Settled> m_export_diagnostics(Ctx& c, std::string dest);
asio::awaitable<Settled> m_fetch_media(Ctx& c, std::optional<std::string> account, std::string url,
                                       std::optional<std::string> range, std::optional<std::string> initiator);
asio::awaitable<Settled> m_read_media(Ctx& c, uint32_t id);
void m_flush_analytics(Ctx& c);
asio::awaitable<Settled> m_foregrounded(Ctx& c);
asio::awaitable<Settled> m_handle_auth_callback(Ctx& c, std::string url);
asio::awaitable<Settled> m_network_changed(Ctx& c, bool online);
void m_notification_opened(Ctx& c, std::optional<std::string> payload);
napi_value m_on_event(Ctx& c, napi_value fn_value);
asio::awaitable<Settled> m_power_changed(Ctx& c, bool awake);
void m_push_audio(Ctx& c, std::string stream, std::string_view audio);
asio::awaitable<Settled> m_read_card_html(Ctx& c, std::optional<std::string> account, std::string conv,
                                          std::string message, uint32_t index);
napi_value m_remove_event_listener(Ctx& c, uint32_t id);
asio::awaitable<Settled> m_run_startup_migration(Ctx& c);
asio::awaitable<Settled> m_set_system_languages(Ctx& c, std::vector<std::string> langs);
asio::awaitable<Settled> m_shutdown(Ctx& c);
void m_window_closed(Ctx& c, std::string w);
void m_window_focused(Ctx& c, std::optional<std::string> w);

#ifdef CORVANE_BRIDGE_TEST_HOOKS
// `__benchEvents(core, events, topics, counting)` (tests/bench_events.cpp).
napi_value bench_events(Ctx& c, std::shared_ptr<Native> n, uint32_t events, uint32_t topics, uint32_t counting);
#endif

}  // namespace corvane_bridge
