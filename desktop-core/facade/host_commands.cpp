/*
 * Answers the commands that steer the host controller, reveal a workspace file, pause the computer
 * worker and record analytics. The host handlers check their parameters, take the host port from
 * the shared core, await its controller and answer with a status snapshot or a small result
 * object. A core without a host port answers with an error, not a crash. Commands that change a
 * space's host settings or the pause state require the caller's account scope; stopping computer
 * use, asking for permissions, revealing and analytics run without that check.
 */
#include <array>

#include "base/json/write.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/computer/host_port.h"
#include "desktop-core/host_control/reveal.h"
#include "desktop-core/kernel/scope.h"
#include "product/origins.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/telemetry/app_events.h"
#include "desktop-core/telemetry/service.h"

namespace desktop_core::facade::commands {

namespace {

// Null when the core has no telemetry or one of another type; callers must check before using it.
telemetry::TelemetryService* telemetry_of(Core& core) {
  return dynamic_cast<telemetry::TelemetryService*>(core.shared()->deps.telemetry.get());
}

Error host_missing() { return unavailable("the host controller"); }

}  // namespace

// Connects one space of the caller's account to this host and answers with the snapshot taken from
// the controller's result. Both flags travel to the controller as given; nothing is decided about
// them here.
Outcome host_connect_space(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto ws = args::required_str(params, "workspaceId", "workspace_id");
  if (!ws.ok()) co_return std::move(ws).error();
  auto* port = computer::host_port(*core->shared());
  // The port is a plain pointer and may be null, so this check has to stand before the first use
  // of the controller.
  if (!port) co_return host_missing();
  auto r = co_await port->controller()->connect_space(*sr, *ws, flag(params, "computerUse"),
                                                      flag(params, "confirmedByMain"));
  if (!r.ok()) co_return std::move(r).error();
  co_return CallResult{core->shared()->current_rev(), host_control::snapshot_json(*r)};
}
// Follows the same steps as connecting, without the flags.
Outcome host_disconnect_space(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto ws = args::required_str(params, "workspaceId", "workspace_id");
  if (!ws.ok()) co_return std::move(ws).error();
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return host_missing();
  auto r = co_await port->controller()->disconnect_space(*sr, *ws);
  if (!r.ok()) co_return std::move(r).error();
  co_return CallResult{core->shared()->current_rev(), host_control::snapshot_json(*r)};
}
// Switches computer use for one space in either direction; `enabled` carries the wanted state, so
// repeating a call asks for the same state and does not toggle it.
Outcome host_set_computer_use(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto ws = args::required_str(params, "workspaceId", "workspace_id");
  if (!ws.ok()) co_return std::move(ws).error();
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return host_missing();
  auto r = co_await port->controller()->switch_computer_use(*sr, *ws, flag(params, "enabled"));
  if (!r.ok()) co_return std::move(r).error();
  co_return CallResult{core->shared()->current_rev(), host_control::snapshot_json(*r)};
}
// Stores the keep-awake choice and answers with a refreshed status.
Outcome host_set_keep_awake(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto ws = args::required_str(params, "workspaceId", "workspace_id");
  if (!ws.ok()) co_return std::move(ws).error();
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return host_missing();
  auto c = port->controller();
  // The setting goes under the controller's home directory and takes no workspace, so it is not
  // kept per space; the workspace serves the status below.
  auto written = product::set_keep_awake_on_ac(c->home(), flag(params, "enabled"));
  // Returning here skips the refresh, so a failed write is not answered with a snapshot that looks
  // like success.
  if (!written) co_return from_base(written.error(), ErrorCategory::kInternal, "host_power_write_failed");
  std::string origin = (*sr)->identity().origin;
  // Refreshed after the write, so that the snapshot is taken with the new setting in place.
  auto snap = co_await c->refresh_status(origin, *ws, false);
  co_return CallResult{core->shared()->current_rev(), host_control::snapshot_json(snap)};
}
// Asks the host's daemon to stop. It requires no scope and no workspace, so it also works while no
// account is open.
Outcome host_stop_computer_use(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return host_missing();
  // The parameter comes first, then the caller's workspace, then an empty string. With neither
  // given the status is asked for "".
  std::string ws = args::optional_str(params, "workspaceId", "workspace_id").value_or(caller.workspaceId.value_or(""));
  // Without an open scope the built-in origin stands in, since the status call needs one.
  std::string origin = origin_or_default(scope_origin(core->shared()->current_scope()));
  auto c = port->controller();
  std::string method = "computer.stop";
  // The outcome is dropped on purpose of the flow below: a failed call does not end the command,
  // which still answers with the current status.
  auto stopped = co_await c->daemon().call(method, Json::object());
  (void)stopped;  // the status below shows what the host now reports
  auto snap = co_await c->refresh_status(origin, ws, false);
  co_return CallResult{core->shared()->current_rev(), host_control::snapshot_json(snap)};
}
Outcome host_open_permission_settings(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto kind = args::required_str(params, "kind", "kind");
  if (!kind.ok()) co_return std::move(kind).error();
  // The kind is checked before the host is asked. The request itself takes no kind; the value only
  // picks the reason text when nothing was asked.
  if (*kind != "accessibility" && *kind != "screen_recording")
    co_return Error::validation("invalid_permission_kind", "unknown permission kind `" + *kind + "`");
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return host_missing();
  // The host asks for the permission itself when it runs.
  bool asked = co_await port->controller()->request_permissions();
  // Linux has no settings pane that grants these: X11 lets any client take
  // screenshots, and apps expose their outline on the AT-SPI bus once the
  // desktop's accessibility is on. Nothing is opened; the reason is told.
  if (!asked) {
    // The check above leaves two kinds, so the other branch can only be screen recording.
    std::string reason = *kind == "accessibility"
                             ? "no settings pane grants this on Linux: apps show their outline on the AT-SPI "
                               "accessibility bus once the desktop's accessibility is on (GNOME: "
                               "`gsettings set org.gnome.desktop.interface toolkit-accessibility true`)"
                             : "no settings pane grants this on Linux: the X11 display lets Corvane Host take "
                               "screenshots without a permission";
    co_return CallResult{core->shared()->current_rev(), Json{{"opened", false}, {"reason", std::move(reason)}}};
  }
  co_return CallResult{core->shared()->current_rev(), Json{{"opened", true}}};
}
// Shows a file of a local workspace in the platform's file manager.
Outcome host_reveal_workspace_file(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto computer = args::required_str(params, "computerId", "computer_id");
  if (!computer.ok()) co_return std::move(computer).error();
  auto file = args::required_str(params, "filePath", "file_path");
  if (!file.ok()) co_return std::move(file).error();
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return host_missing();
  auto c = port->controller();
  // The computer id is resolved against this machine's own ids and the file against its workspaces
  // directory. What goes on to the platform is the resolved path, not the caller's text.
  auto resolved = host_control::resolve_workspace_file(*computer, c->local_computer_ids(), c->workspaces_dir(), *file);
  if (!resolved.ok()) co_return std::move(resolved).error();
  auto& s = *core->services();
  // The platform service is optional, so it is checked even though the path has already been
  // resolved.
  if (!s.platform) co_return unavailable("the platform shell");
  auto shown = s.platform->reveal(*resolved);
  if (!shown)
    co_return from_base(shown.error(), ErrorCategory::kInternal, "reveal_failed");
  co_return CallResult{core->shared()->current_rev(), Json{{"revealed", true}}};
}
Outcome computer_set_paused(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  // A missing flag is an error here and is not read as false, which would resume the worker by
  // accident.
  auto paused = paused_or_error(optional_flag(params, "paused"));
  if (!paused.ok()) co_return std::move(paused).error();
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return unavailable("the computer worker");
  // The worker's state belongs to the account scope, and the revision in the answer is that
  // scope's too.
  auto state = port->state_of(*sr);
  auto status = computer::set_paused(*sr, *state, *paused);
  co_return CallResult{(*sr)->current_rev(), base::json::to_value(status)};
}

// Records which page a window shows. The page may be absent and is then passed on as none; a
// present one must be a known page name.
Outcome analytics_screen(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  std::optional<std::string> page = any_string(params, "screen");
  if (page && !telemetry::app_events::is_page_name(*page))
    co_return Error::validation("invalid_screen", "`" + *page + "` is not a page name");
  auto& s = *core->services();
  // A recorder set in the services takes precedence; the telemetry service is used only without
  // one.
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
  // Missing properties become a JSON null, so both recorders below receive a value.
  Json properties = props ? *props : Json(nullptr);
  auto& s = *core->services();
  auto* t = telemetry_of(*core);
  if (!s.record_window_event && !t) co_return unavailable("analytics");
  // `t` is dereferenced only when the services have no recorder, and the check above has made sure
  // that it is not null then.
  auto r = s.record_window_event ? s.record_window_event(*event, properties)
                                 : telemetry::app_events::record_window_event(*t->analytics(), *event, properties);
  if (!r.ok()) co_return std::move(r).error();
  co_return CallResult{core->shared()->current_rev(), Json{{"ok", true}}};
}

}  // namespace desktop_core::facade::commands
