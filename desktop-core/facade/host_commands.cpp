#include <array>

#include "desktop-core/args.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel.h"
#include "desktop-core/telemetry/app_events.h"
#include "desktop-core/telemetry/service.h"

namespace desktop_core::facade::commands {

namespace {

telemetry::TelemetryService* telemetry_of(Core& core) {
  return dynamic_cast<telemetry::TelemetryService*>(core.shared()->deps.telemetry.get());
}

Error host_missing() { return unavailable("the host controller"); }

// The scope check and the required space of the host commands that need the account.
Result<std::string> scoped_space(Core& core, const CallerContext& caller, const Json& params) {
  auto sr = core.shared()->require_scope(caller);
  if (!sr.ok()) return std::move(sr).error();
  return args::required_str(params, "workspaceId", "workspace_id");
}

}  // namespace

Outcome host_connect_space(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto ws = scoped_space(*core, caller, params);
  if (!ws.ok()) co_return std::move(ws).error();
  co_return host_missing();
}
Outcome host_disconnect_space(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto ws = scoped_space(*core, caller, params);
  if (!ws.ok()) co_return std::move(ws).error();
  co_return host_missing();
}
Outcome host_set_computer_use(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto ws = scoped_space(*core, caller, params);
  if (!ws.ok()) co_return std::move(ws).error();
  co_return host_missing();
}
Outcome host_set_keep_awake(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto ws = scoped_space(*core, caller, params);
  if (!ws.ok()) co_return std::move(ws).error();
  co_return host_missing();
}
Outcome host_stop_computer_use(std::shared_ptr<Core>, const CallerContext&, const Json&) { co_return host_missing(); }
Outcome host_open_permission_settings(std::shared_ptr<Core>, const CallerContext&, const Json& params) {
  auto kind = args::required_str(params, "kind", "kind");
  if (!kind.ok()) co_return std::move(kind).error();
  if (*kind != "accessibility" && *kind != "screen_recording")
    co_return Error::validation("invalid_permission_kind", "unknown permission kind `" + *kind + "`");
  co_return host_missing();
}
Outcome host_reveal_workspace_file(std::shared_ptr<Core>, const CallerContext&, const Json& params) {
  auto computer = args::required_str(params, "computerId", "computer_id");
  if (!computer.ok()) co_return std::move(computer).error();
  auto file = args::required_str(params, "filePath", "file_path");
  if (!file.ok()) co_return std::move(file).error();
  co_return host_missing();
}
Outcome computer_set_paused(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto paused = paused_or_error(optional_flag(params, "paused"));
  if (!paused.ok()) co_return std::move(paused).error();
  co_return unavailable("the computer worker");
}

Outcome analytics_screen(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  std::optional<std::string> page = any_string(params, "screen");
  if (page && !telemetry::app_events::is_page_name(*page))
    co_return Error::validation("invalid_screen", "`" + *page + "` is not a page name");
  auto& s = *core->services();
  if (s.record_screen)
    s.record_screen(caller.windowId, page);
  else if (auto* t = telemetry_of(*core))
    telemetry::app_events::record_screen(*t->analytics(), caller.windowId, page);
  else
    co_return unavailable("analytics");
  co_return CallResult{core->shared()->current_rev(), Json{{"ok", true}}};
}

Outcome analytics_record(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto event = args::required_str(params, "event", "event");
  if (!event.ok()) co_return std::move(event).error();
  const Json* props = param(params, "properties");
  Json properties = props ? *props : Json(nullptr);
  auto& s = *core->services();
  auto* t = telemetry_of(*core);
  if (!s.record_window_event && !t) co_return unavailable("analytics");
  auto r = s.record_window_event ? s.record_window_event(*event, properties)
                                 : telemetry::app_events::record_window_event(*t->analytics(), *event, properties);
  if (!r.ok()) co_return std::move(r).error();
  co_return CallResult{core->shared()->current_rev(), Json{{"ok", true}}};
}

}  // namespace desktop_core::facade::commands
