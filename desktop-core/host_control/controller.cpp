// The host controller's work beyond the status: install and start, the loop
// that keeps each space's link in step with the server, and the space
// commands (prompt, connect, disconnect, computer use).
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/blocking.h"
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "desktop-core/host_control/status.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"
#include "product/brand.h"
#include "runner/hub_link/records.h"
#include "base/json/member.h"

namespace desktop_core::host_control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kController = "desktop_core::host_control::controller";
constexpr std::string_view kInstall = "desktop_core::host_control::install";

base::async::BlockingPool& child_pool() {
  static base::async::BlockingPool pool(2);
  return pool;
}

Error host_error(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kHost, std::move(code), std::move(message), true);
}

std::string origin_of(const scope::AccountScope& s) { return s.identity().origin; }

::desktop_core::HostStatusSnapshot model_of(const HostStatusSnapshot& s) {
  ::desktop_core::HostStatusSnapshot m;
  m.install_state = s.install_state;
  m.host_version = s.host_version;
  m.machine_id = s.machine_id;
  m.workspace_link = {s.workspace_link.workspace_id,        s.workspace_link.state,
                      s.workspace_link.computer_id,         s.workspace_link.confirmed,
                      s.workspace_link.computer_use_enabled, s.workspace_link.error_message};
  m.permissions = {s.permissions.accessibility, s.permissions.screen_recording};
  m.keep_awake_on_ac = s.keep_awake_on_ac;
  if (s.active_computer_use)
    m.active_computer_use = ::desktop_core::ActiveComputerUse{
        s.active_computer_use->operator_name, s.active_computer_use->target_app, s.active_computer_use->started_at};
  return m;
}

awaitable<Result<json>> api(std::shared_ptr<scope::AccountScope> s, ApiRequest req) {
  auto layer = s->kernel()->deps.requests;
  if (!layer)
    co_return Error::with_category(ErrorCategory::kInternal, "service_unavailable",
                                   "the request layer is not part of this core", false);
  co_return co_await layer->send(s, req);
}

// The request layer's "not JSON" as the error the caller names.
Error not_json_as(Error e, const char* code) {
  if (e.code == "invalid_json_response") return Error::with_category(ErrorCategory::kInternal, code, e.message, false);
  return e;
}

awaitable<base::Result<void>> link_connect(runner::hub_link::ConnectRequest req) {
  co_return co_await runner::hub_link::connect(std::move(req));
}
awaitable<base::Result<bool>> link_disconnect(std::string url, fs::path home) {
  co_return co_await runner::hub_link::disconnect(std::move(url), std::move(home));
}

// True on a tick or a wake, false once the token is cancelled.
awaitable<bool> wait_tick_inner(base::Clock& clock, base::Clock::Duration d, base::async::Notify& wake,
                                base::async::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto woken = base::async::with_timeout(clock, d, wake.notified());
  auto r = co_await (token.cancelled() || std::move(woken));
  co_return r.index() == 1;
}
awaitable<bool> wait_tick(base::Clock& clock, base::Clock::Duration d, base::async::Notify& wake,
                          base::async::CancellationToken token) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // run_on, not a bare co_spawn: its forwarded cancellation can emit on freed memory.
  co_return co_await base::async::run_on(strand, wait_tick_inner(clock, d, wake, std::move(token)));
}

// What a registration reply must carry: the link URL, the pairing code and
// this computer's id in the space.
struct Registration {
  std::string link_url;
  std::string code;
  std::string computer_id;
};
Result<Registration> read_registration(const json& reply, std::string_view origin, std::string_view workspace_id) {
  auto link_url = choose_link_url(base::json::text_copy(reply, "tavik_url"), origin, workspace_id);
  if (!link_url.ok()) return std::move(link_url).error();
  auto code = base::json::text_copy(reply, "code");
  if (!code || code->empty())
    return Error::with_category(ErrorCategory::kInternal, "missing_pairing_code", "server returned no pairing code",
                                false);
  auto cid = base::json::text_copy(reply, "computer_id");
  if (!cid || !validate_workspace_id(*cid).ok())
    return Error::with_category(ErrorCategory::kInternal, "missing_computer_id", "server returned no computer id",
                                false);
  return Registration{std::move(*link_url), std::move(*code), std::move(*cid)};
}

}  // namespace

// --- schedule and wake ---

void HostController::request_check() {
  {
    std::lock_guard lock(schedule_m_);
    if (failures_ == 0) next_due_ = clock_->now();
  }
  wake_.store(true);
  wake_signal_.notify_one();
}

std::chrono::seconds reconcile_delay_after(std::uint32_t failures) {
  if (failures == 0) return 60s;
  if (failures < 4) return std::chrono::seconds(60u << failures);
  return 600s;
}

std::chrono::seconds HostController::reconcile_delay() const {
  std::lock_guard lock(schedule_m_);
  return reconcile_delay_after(failures_);
}

void HostController::attach(std::shared_ptr<KernelShared> kernel) {
  std::lock_guard lock(kernel_m_);
  kernel_ = kernel;
}

void HostController::emit_status(const HostStatusSnapshot& snap) {
  if (emit_) emit_(snap);
  std::shared_ptr<KernelShared> k;
  {
    std::lock_guard lock(kernel_m_);
    k = kernel_.lock();
  }
  if (!k) return;
  auto scope = k->current_scope();
  auto make = [&](uint64_t rev) { return ui_events::UiEventItem::host_status_changed(rev, model_of(snap)); };
  if (scope)
    scope->emit_next(make);
  else
    k->emit_next(make);
}

awaitable<bool> HostController::request_permissions() {
  std::string method = "computer.permissions";
  json ask = json::object();
  ask["request"] = true;
  auto p = co_await daemon_.call(method, std::move(ask));
  if (!p.ok()) co_return false;
  PermissionTexts texts;
  if (p->is_object()) {
    texts.accessibility = permission_text(p->value("accessibility", json()));
    texts.screen_recording = permission_text(p->value("screen_recording", json()));
  }
  std::lock_guard lock(perm_m_);
  last_permissions_ = texts;
  co_return true;
}

std::vector<std::string> HostController::local_computer_ids() const {
  return prefs_.local_computer_ids(read_machine_id(home_));
}

fs::path HostController::workspaces_dir() const { return product::corvane_root(dev_) / "workspaces"; }

// --- install and start ---

void HostController::set_tools(PlatformTools tools) {
  std::lock_guard lock(tools_m_);
  tools_ = std::move(tools);
}

PlatformTools HostController::tools() const {
  std::lock_guard lock(tools_m_);
  PlatformTools t = tools_;
  t.home = home_;
  t.dev = dev_;
  return t;
}

awaitable<bool> HostController::host_busy() {
  std::string method = "daemon.status";
  auto r = co_await daemon_.call(method, json::object());
  if (!r.ok() || !r->is_object()) co_return false;
  auto b = r->find("busy");
  if (b == r->end() || !b->is_number_integer()) co_return false;
  if (b->is_number_unsigned()) co_return b->get<std::uint64_t>() != 0;
  co_return b->get<std::int64_t>() > 0;
}

awaitable<Result<InstallOutcome>> HostController::update_host(bool force) {
  PlatformTools t = tools();
  if (!carried_host_executable(t)) co_return InstallOutcome::kUnchanged;
  auto permit = co_await install_lock_.lock();
  bool busy = co_await host_busy();
  bool was_pending = update_pending_.exchange(false);
  auto job = [t, force, busy] { return host_control::update_host(t, force, busy); };
  auto r = co_await child_pool().run(job);
  if (!r.ok()) co_return std::move(r).error();
  switch (r->outcome) {
    case InstallOutcome::kInstalled:
      daemon_.clear();  // the new host's daemon is a new endpoint
      break;
    case InstallOutcome::kDeferred:
      if (!was_pending) log(LogLevel::kInfo, kController, "host: Corvane Host is busy; updating it once it is idle");
      update_pending_.store(true);
      break;
    case InstallOutcome::kUnchanged:
      break;
  }
  co_return r->outcome;
}

awaitable<Result<void>> HostController::ensure_running() {
  auto updated = co_await update_host(true);
  if (!updated.ok()) co_return std::move(updated).error();
  std::string method = "daemon.status";
  auto first = co_await daemon_.call(method, json::object());
  if (first.ok()) co_return Result<void>();
  auto permit = co_await install_lock_.lock();
  co_return co_await ensure_daemon();
}

// --- the loop ---

void HostController::startup_check(std::shared_ptr<HostController> self, std::shared_ptr<KernelShared> kernel) {
  self->attach(kernel);
  if (!self->claim_loop_start()) return;
  auto token = kernel->root_token.child();
  auto ex = kernel->deps.ex;
  asio::co_spawn(ex, self->run_loop(kernel, std::move(token)), asio::detached);
}

awaitable<void> HostController::run_loop(std::shared_ptr<KernelShared> kernel, base::async::CancellationToken token) {
  try {
    auto first = co_await update_host(false);
    if (!first.ok()) warn(kController, "host: updating Corvane Host failed: {}", first.error().message);
    for (;;) {
      if (token.is_cancelled()) co_return;
      co_await check(kernel);
      bool go_on = co_await wait_tick(*clock_, 5s, wake_signal_, token);
      if (!go_on) co_return;
      wake_.store(false);
    }
  } catch (const std::exception&) {
    // Cancelled with the core.
  }
}

awaitable<void> HostController::check(std::shared_ptr<KernelShared> kernel) {
  if (update_pending_.load()) {
    bool busy = co_await host_busy();
    if (!busy) {
      auto r = co_await update_host(false);
      if (!r.ok()) warn(kController, "host: updating Corvane Host failed: {}", r.error().message);
    }
  }
  auto scope = kernel->current_scope();
  if (!scope) co_return;
  std::string origin = origin_of(*scope);
  auto active = scope->active_workspace();
  if (active && !active->empty()) (void)co_await refresh_status(origin, *active, false);
  if (!scope->has_token()) co_return;
  (void)co_await reconcile_if_due(scope);
}

awaitable<bool> HostController::reconcile_if_due(std::shared_ptr<scope::AccountScope> scope) {
  {
    std::lock_guard lock(schedule_m_);
    if (clock_->now() < next_due_) co_return false;
  }
  std::string origin = origin_of(*scope);
  bool failed = false;
  for (const auto& entry : scope->live_entries()) {
    std::string ws = entry->workspace_id;
    auto r = co_await reconcile_space(scope, origin, ws);
    if (!r.ok()) {
      warn(kController, "host: reconciling space {}: {} {}", ws, r.error().code, r.error().message);
      failed = true;
    }
  }
  std::lock_guard lock(schedule_m_);
  if (!failed) {
    failures_ = 0;
  } else if (failures_ < UINT32_MAX) {
    ++failures_;
  }
  next_due_ = clock_->now() + reconcile_delay_after(failures_);
  co_return true;
}

awaitable<void> HostController::remove_links(std::vector<std::string> urls, std::optional<std::string> keep) {
  for (const auto& url : urls) {
    if (keep && url == *keep) continue;
    auto r = co_await base::async::with_timeout(*clock_, 10s, link_disconnect(url, home_));
    (void)r;  // a link that is not there, or a host that does not answer, is no failure here
  }
}

awaitable<Result<void>> HostController::link_step(std::string url, std::string code, bool computer_use) {
  runner::hub_link::ConnectRequest req;
  req.url = std::move(url);
  req.code = std::move(code);
  req.access = "full";
  req.transport = "http";
  req.private_ = true;
  req.computer_use = computer_use;
  req.wait = std::chrono::milliseconds(15'000);
  req.home = home_;
  auto r = co_await base::async::with_timeout(*clock_, 20s, link_connect(std::move(req)));
  if (!r) co_return host_error("host_unresponsive", "Corvane Host did not answer");
  if (!*r) co_return from_base(r->error(), ErrorCategory::kHost, "host_link_failed", true);
  co_return Result<void>();
}

awaitable<Result<void>> HostController::reconcile_space(std::shared_ptr<scope::AccountScope> scope, std::string origin,
                                                       std::string workspace_id) {
  auto permit = co_await link_lock_.lock();
  auto pref = prefs_.get(origin, workspace_id);
  if (pref && pref->off) co_return Result<void>();
  std::string method = "daemon.status";
  auto status = co_await daemon_.call(method, json::object());
  if (!status.ok()) co_return Result<void>();
  auto urls = hub_link_url(origin, workspace_id);
  if (!urls.ok()) co_return Result<void>();
  LinkState state = classify_link_state(*status, *urls);
  auto machine = read_machine_id(home_);
  if (pref && pref->confirmed) {
    auto found = co_await fetch_computers(scope, workspace_id, pref->computer_id, machine);
    if (!found.ok()) co_return std::move(found).error();
    if (!found->computer_id) {
      if (state == LinkState::kConnected) co_return Result<void>();
      log(LogLevel::kInfo, kController, "host: space {} no longer has this computer: disconnecting it here",
          workspace_id);
      co_await remove_links(*urls, std::nullopt);
      prefs_.update(origin, workspace_id, LocalComputerPref{std::nullopt, false, true, false});
      (void)co_await local_computer_changed(scope, origin, workspace_id);
      co_return Result<void>();
    }
    if (state == LinkState::kRefused && !found->online) {
      std::string id = *found->computer_id;
      log(LogLevel::kInfo, kController, "host: space {} refused this computer's link: reconnecting {}", workspace_id,
          id);
      bool use = linked_hub(home_, origin, workspace_id);
      auto path = reconnect_path(id);
      if (!path.ok()) co_return std::move(path).error();
      ApiRequest req = ApiRequest::post(*path);
      req.workspace_id = workspace_id;
      req.body = "{}";
      auto reply = co_await api(scope, req);
      if (!reply.ok()) co_return map_register_error(not_json_as(std::move(reply).error(), "invalid_computer_response"));
      auto reg = read_registration(*reply, origin, workspace_id);
      if (!reg.ok()) co_return std::move(reg).error();
      co_await remove_links(*urls, reg->link_url);
      prefs_.update(origin, workspace_id, LocalComputerPref{reg->computer_id, pref->confirmed, pref->off, use});
      auto linked = co_await link_step(reg->link_url, reg->code, use);
      if (!linked.ok()) co_return linked;
      (void)co_await local_computer_changed(scope, origin, workspace_id);
      co_return Result<void>();
    }
    if (pref->computer_id != found->computer_id) {
      LocalComputerPref next = *pref;
      next.computer_id = found->computer_id;
      prefs_.update(origin, workspace_id, next);
    }
    co_return Result<void>();
  }
  if (state < LinkState::kLinked) co_return Result<void>();
  auto found = co_await fetch_computers(scope, workspace_id, std::nullopt, machine);
  if (!found.ok()) co_return std::move(found).error();
  if (!found->computer_id) co_return Result<void>();
  prefs_.update(origin, workspace_id,
                LocalComputerPref{found->computer_id, true, false, linked_hub(home_, origin, workspace_id)});
  (void)co_await local_computer_changed(scope, origin, workspace_id);
  co_return Result<void>();
}

// --- one space ---

awaitable<LinkState> HostController::space_link_state(std::string origin, std::string workspace_id) {
  std::string method = "daemon.status";
  auto status = co_await daemon_.call(method, json::object());
  if (!status.ok()) co_return LinkState::kNone;
  auto urls = hub_link_url(origin, workspace_id);
  if (!urls.ok()) co_return LinkState::kNone;
  co_return classify_link_state(*status, *urls);
}

awaitable<Result<ComputerMatch>> HostController::fetch_computers(std::shared_ptr<scope::AccountScope> scope,
                                                                std::string workspace_id,
                                                                std::optional<std::string> wanted,
                                                                std::optional<std::string> machine_id) {
  ApiRequest req = ApiRequest::get("/api/app/computers");
  req.workspace_id = workspace_id;
  auto r = co_await api(scope, req);
  if (!r.ok()) co_return not_json_as(std::move(r).error(), "invalid_computers_response");
  co_return match_computer(r->dump(), wanted, machine_id);
}

awaitable<Result<ComputerMatch>> HostController::linked_computer(std::shared_ptr<scope::AccountScope> scope,
                                                                std::string origin, std::string workspace_id,
                                                                std::optional<std::string> stored) {
  LinkState state = co_await space_link_state(origin, workspace_id);
  if (state == LinkState::kNone || state == LinkState::kRefused) co_return ComputerMatch{};
  auto machine = read_machine_id(home_);
  auto found = co_await fetch_computers(scope, workspace_id, stored, machine);
  if (!found.ok()) co_return map_register_error(std::move(found).error());
  co_return found;
}

awaitable<Result<json>> HostController::connect_prompt(std::shared_ptr<scope::AccountScope> scope,
                                                       std::string workspace_id) {
  auto valid = validate_workspace_id(workspace_id);
  if (!valid.ok()) co_return std::move(valid).error();
  std::string origin = origin_of(*scope);
  auto cached = co_await scope->store()->cached_workspaces();
  if (!cached.ok()) co_return std::move(cached).error();
  json name = nullptr;
  for (const auto& w : *cached) {
    if (base::json::text_copy(w, "id") != workspace_id) continue;
    if (auto n = base::json::text_copy(w, "name")) name = *n;
    break;
  }
  auto pref = prefs_.get(origin, workspace_id);
  std::string kind;
  if (pref && (pref->confirmed || pref->off)) {
    kind = pref->confirmed && !pref->off ? "none" : "connect";
  } else {
    std::optional<std::string> stored;
    if (pref) stored = pref->computer_id;
    auto linked = co_await linked_computer(scope, origin, workspace_id, stored);
    if (!linked.ok()) co_return std::move(linked).error();
    kind = linked->computer_id ? "none" : "connect";
  }
  json out = json::object();
  out["kind"] = kind;
  out["site"] = origin_host(origin);
  out["workspace_name"] = name;
  out["computer_use"] = linked_hub(home_, origin, workspace_id);
  co_return out;
}

awaitable<HostStatusSnapshot> HostController::local_computer_changed(std::shared_ptr<scope::AccountScope> scope,
                                                                     std::string origin, std::string workspace_id) {
  scope->bus().publish(new_uuid_string(), bus::LocalComputerChanged{workspace_id});
  co_return co_await refresh_status(origin, workspace_id, false);
}

namespace {
struct StartOutcome {
  std::optional<Result<void>> result;
};
awaitable<void> run_start(std::shared_ptr<HostController> c, std::shared_ptr<StartOutcome> out) {
  out->result = co_await c->ensure_running();
}
}  // namespace

awaitable<Result<HostStatusSnapshot>> HostController::connect_space(std::shared_ptr<scope::AccountScope> scope,
                                                                    std::string workspace_id, bool computer_use,
                                                                    bool confirmed_by_main) {
  auto valid = validate_workspace_id(workspace_id);
  if (!valid.ok()) co_return std::move(valid).error();
  std::string origin = origin_of(*scope);
  auto pref = prefs_.get(origin, workspace_id);
  if (!pref || !pref->off) {
    std::optional<std::string> stored;
    if (pref) stored = pref->computer_id;
    auto linked = co_await linked_computer(scope, origin, workspace_id, stored);
    if (!linked.ok()) co_return std::move(linked).error();
    if (linked->computer_id) {
      auto permit = co_await link_lock_.lock();
      request_check();
      prefs_.update(origin, workspace_id,
                    LocalComputerPref{linked->computer_id, true, false, linked_hub(home_, origin, workspace_id)});
      co_return co_await local_computer_changed(scope, origin, workspace_id);
    }
  }
  bool was_on = pref && pref->confirmed && !pref->off;
  bool decided = computer_use;
  if (was_on) {
    decided = pref->computer_use_enabled;
  } else if (!confirmed_by_main) {
    co_return Error::with_category(ErrorCategory::kPermission, "native_confirm_required",
                                   "connecting this computer requires native OS confirmation dialog", false);
  }
  auto cached = co_await scope->store()->cached_workspaces();
  if (!cached.ok()) co_return std::move(cached).error();
  for (const auto& w : *cached) {
    if (base::json::text_copy(w, "id") != workspace_id) continue;
    const json* can = nullptr;
    if (auto c = w.find("can"); c != w.end() && c->is_object()) can = &*c;
    bool allowed = false;
    if (can)
      if (auto a = can->find("create_agent"); a != can->end() && a->is_boolean() && a->get<bool>()) allowed = true;
    if (!allowed)
      co_return Error::with_category(ErrorCategory::kPermission, "create_agent_forbidden",
                                     "you do not have permission to connect computers in this workspace", false);
    break;
  }
  // The start runs to its end in a task of its own, even when this command is dropped.
  auto outcome = std::make_shared<StartOutcome>();
  auto task = base::async::spawn(scope->kernel()->deps.ex, run_start(shared_from_this(), outcome));
  co_await task.join();
  if (!outcome->result) {
    std::string why = task.failure() ? task.failure()->message() : std::string("the start task was cancelled");
    co_return Error::with_category(ErrorCategory::kInternal, "host_install_aborted", why, false);
  }
  if (!outcome->result->ok()) co_return std::move(*outcome->result).error();

  auto permit = co_await link_lock_.lock();
  request_check();
  {
    std::optional<std::string> stored;
    if (pref) stored = pref->computer_id;
    auto again = co_await linked_computer(scope, origin, workspace_id, stored);
    if (!again.ok()) co_return std::move(again).error();
    if (again->computer_id) {
      bool current = linked_hub(home_, origin, workspace_id);
      bool wanted = was_on ? current : decided;
      if (wanted != current) {
        auto switched = co_await set_computer_use(origin, workspace_id, wanted);
        if (!switched.ok()) co_return std::move(switched).error();
      }
      prefs_.update(origin, workspace_id, LocalComputerPref{again->computer_id, true, false, wanted});
      co_return co_await local_computer_changed(scope, origin, workspace_id);
    }
  }
  ApiRequest req = ApiRequest::post("/api/app/computers");
  req.workspace_id = workspace_id;
  req.body = "{}";
  auto reply = co_await api(scope, req);
  if (!reply.ok()) {
    Error e = std::move(reply).error();
    if (e.code == "invalid_json_response") co_return not_json_as(std::move(e), "invalid_computer_response");
    co_return map_register_error(std::move(e));
  }
  auto reg = read_registration(*reply, origin, workspace_id);
  if (!reg.ok()) co_return std::move(reg).error();
  prefs_.update(origin, workspace_id, LocalComputerPref{reg->computer_id, true, false, decided});
  auto linked = co_await link_step(reg->link_url, reg->code, decided);
  if (!linked.ok()) co_return std::move(linked).error();
  co_return co_await local_computer_changed(scope, origin, workspace_id);
}

awaitable<Result<HostStatusSnapshot>> HostController::disconnect_space(std::shared_ptr<scope::AccountScope> scope,
                                                                       std::string workspace_id) {
  auto valid = validate_workspace_id(workspace_id);
  if (!valid.ok()) co_return std::move(valid).error();
  std::string origin = origin_of(*scope);
  auto permit = co_await link_lock_.lock();
  request_check();
  auto pref = prefs_.get(origin, workspace_id);
  std::optional<std::string> id;
  if (pref && pref->computer_id) {
    id = pref->computer_id;
  } else {
    auto found = co_await fetch_computers(scope, workspace_id, std::nullopt, read_machine_id(home_));
    if (!found.ok()) co_return std::move(found).error();
    id = found->computer_id;
  }
  if (id) {
    auto path = computer_path(*id);
    if (!path.ok()) co_return std::move(path).error();
    ApiRequest req = ApiRequest::make("DELETE", *path);
    req.workspace_id = workspace_id;
    auto r = co_await api(scope, req);
    if (!r.ok()) {
      const Error& e = r.error();
      if (e.category == ErrorCategory::kConflict)
        co_return Error::with_category(ErrorCategory::kConflict, "in_use",
                                       "unbind agents using this computer before disconnecting it", false);
      if (e.category != ErrorCategory::kNotFound) co_return std::move(r).error();
    }
  }
  auto urls = hub_link_url(origin, workspace_id);
  if (urls.ok()) co_await remove_links(*urls, std::nullopt);
  prefs_.update(origin, workspace_id, LocalComputerPref{std::nullopt, false, true, false});
  co_return co_await local_computer_changed(scope, origin, workspace_id);
}

awaitable<Result<HostStatusSnapshot>> HostController::switch_computer_use(std::shared_ptr<scope::AccountScope> scope,
                                                                          std::string workspace_id, bool enabled) {
  std::string origin = origin_of(*scope);
  auto r = co_await set_computer_use(origin, workspace_id, enabled);
  if (!r.ok()) co_return std::move(r).error();
  LocalComputerPref pref = prefs_.get(origin, workspace_id).value_or(LocalComputerPref{});
  pref.computer_use_enabled = enabled;
  prefs_.update(origin, workspace_id, pref);
  co_return co_await refresh_status(origin, workspace_id, false);
}

}  // namespace desktop_core::host_control
