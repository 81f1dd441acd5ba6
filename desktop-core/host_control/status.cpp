#include "desktop-core/host_control/status.h"

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/json/json.h"
#include "desktop-core/host_control/links.h"
#include "product/power.h"
#include "base/async/timeout.h"
#include "runner/hub_link/records.h"
#include "base/async/blocking.h"
#include "base/utf8.h"
#include "desktop-core/host_control/install.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core::host_control {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using boost::asio::awaitable;

namespace {

template <class J>
J opt_text(const std::optional<std::string>& s) {
  return s ? J(*s) : J(nullptr);
}

base::async::BlockingPool& install_pool() {
  static base::async::BlockingPool pool(2);
  return pool;
}

}  // namespace

json snapshot_json(const HostStatusSnapshot& s) {
  json link = json::object();
  link["workspace_id"] = s.workspace_link.workspace_id;
  link["state"] = s.workspace_link.state;
  link["computer_id"] = opt_text<json>(s.workspace_link.computer_id);
  link["confirmed"] = s.workspace_link.confirmed;
  link["computer_use_enabled"] = s.workspace_link.computer_use_enabled;
  if (s.workspace_link.error_message) link["error_message"] = *s.workspace_link.error_message;
  json out = json::object();
  out["install_state"] = s.install_state;
  out["host_version"] = opt_text<json>(s.host_version);
  out["machine_id"] = opt_text<json>(s.machine_id);
  out["workspace_link"] = std::move(link);
  out["permissions"] = json{{"accessibility", s.permissions.accessibility},
                            {"screen_recording", s.permissions.screen_recording}};
  out["keep_awake_on_ac"] = s.keep_awake_on_ac;
  if (s.active_computer_use)
    out["active_computer_use"] = json{{"operator_name", s.active_computer_use->operator_name},
                                      {"target_app", s.active_computer_use->target_app},
                                      {"started_at", s.active_computer_use->started_at}};
  return out;
}

std::string snapshot_event_text(const HostStatusSnapshot& s) {
  ojson link = ojson::object();
  link["workspace_id"] = s.workspace_link.workspace_id;
  link["state"] = s.workspace_link.state;
  link["computer_id"] = opt_text<ojson>(s.workspace_link.computer_id);
  link["confirmed"] = s.workspace_link.confirmed;
  link["computer_use_enabled"] = s.workspace_link.computer_use_enabled;
  if (s.workspace_link.error_message) link["error_message"] = *s.workspace_link.error_message;
  ojson perms = ojson::object();
  perms["accessibility"] = s.permissions.accessibility;
  perms["screen_recording"] = s.permissions.screen_recording;
  ojson out = ojson::object();
  out["install_state"] = s.install_state;
  out["host_version"] = opt_text<ojson>(s.host_version);
  out["machine_id"] = opt_text<ojson>(s.machine_id);
  out["workspace_link"] = std::move(link);
  out["permissions"] = std::move(perms);
  out["keep_awake_on_ac"] = s.keep_awake_on_ac;
  if (s.active_computer_use) {
    ojson a = ojson::object();
    a["operator_name"] = s.active_computer_use->operator_name;
    a["target_app"] = s.active_computer_use->target_app;
    a["started_at"] = s.active_computer_use->started_at;
    out["active_computer_use"] = std::move(a);
  }
  return out.dump();
}

HostStatusSnapshot build_snapshot(const LocalFacts& facts, const std::string& origin, const std::string& workspace_id,
                                  const std::optional<json>& status, const PermissionTexts& permissions) {
  HostStatusSnapshot s;
  LocalComputerPref pref = facts.pref.value_or(LocalComputerPref{std::nullopt, true, false, false});
  s.machine_id = facts.machine_id;
  s.keep_awake_on_ac = facts.keep_awake;
  s.workspace_link.workspace_id = workspace_id;
  s.workspace_link.computer_id = pref.computer_id;
  s.workspace_link.computer_use_enabled = facts.computer_use_enabled;
  if (!status) {
    s.install_state = facts.installed ? "stopped" : "not_installed";
    s.workspace_link.confirmed = pref.confirmed;
    return s;
  }
  const json& st = *status;
  if (st.is_object()) {
    if (auto v = st.find("version"); v != st.end() && v->is_string()) s.host_version = v->get<std::string>();
    if (auto m = st.find("machine_id"); m != st.end() && m->is_string()) s.machine_id = m->get<std::string>();
  }
  s.permissions = permissions;
  std::string state = (!pref.confirmed || pref.off) ? "off" : "connecting";
  std::optional<std::string> error;
  auto urls = hub_link_url(origin, workspace_id);
  LinkReading link = urls.ok() ? read_link(st, *urls) : LinkReading{};
  if (link.state == LinkState::kConnected) {
    state = "linked";
  } else if (link.problem) {
    state = "error";
    error = link.problem;
  } else if (link.state != LinkState::kNone) {
    state = "connecting";
  }
  s.workspace_link.state = state;
  s.workspace_link.error_message = error;
  if (st.is_object()) {
    if (auto a = st.find("computer_use_active"); a != st.end() && a->is_object()) {
      auto op = a->find("operator_name");
      auto app = a->find("target_app");
      if (op != a->end() && op->is_string() && app != a->end() && app->is_string()) {
        ActiveComputerUse acu{op->get<std::string>(), app->get<std::string>(), 0};
        auto at = a->find("started_at");
        if (at != a->end() && at->is_number_integer()) {
          if (at->is_number_unsigned()) {
            auto u = at->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) acu.started_at = static_cast<std::int64_t>(u);
          } else {
            acu.started_at = at->get<std::int64_t>();
          }
        }
        s.active_computer_use = acu;
      }
    }
  }
  s.install_state = "running";
  s.workspace_link.confirmed = pref.confirmed || (state == "linked" && !pref.off);
  return s;
}

bool linked_hub(const fs::path& home, const std::string& origin, const std::string& workspace_id) {
  auto cfg = read_host_config(home);
  if (!cfg) return false;
  auto urls = hub_link_url(origin, workspace_id);
  if (!urls.ok()) return false;
  for (const auto& c : *urls) {
    for (const auto& h : cfg->hubs) {
      if (!same_hub_url(h.url, c)) continue;
      if (!h.computer_use || *h.computer_use) return true;
      break;  // this candidate's link has computer use off
    }
  }
  return false;
}

HostController::HostController(bool dev, fs::path home, fs::path preferences_path, std::shared_ptr<base::Clock> clock,
                               Emit emit)
    : dev_(dev), home_(home), prefs_(std::move(preferences_path)), clock_(clock), daemon_(std::move(home), clock),
      emit_(std::move(emit)) {
  next_due_ = clock_->now();
}

awaitable<HostStatusSnapshot> HostController::refresh_status(std::string origin, std::string workspace_id,
                                                             bool with_permissions) {
  LocalFacts facts;
  facts.pref = prefs_.get(origin, workspace_id);
  facts.machine_id = read_machine_id(home_);
  facts.installed = host_installed(home_);
  facts.computer_use_enabled = linked_hub(home_, origin, workspace_id);
  facts.keep_awake = product::keep_awake_on_ac(home_);
  std::string method = "daemon.status";
  json none = json::object();
  auto status = co_await daemon_.call(method, std::move(none));
  std::optional<json> answer;
  if (status.ok()) {
    answer = std::move(*status);
    if (with_permissions) {
      std::string pm = "computer.permissions";
      json ask = json::object();
      ask["request"] = false;
      auto p = co_await daemon_.call(pm, std::move(ask));
      PermissionTexts texts;
      if (p.ok() && p->is_object()) {
        texts.accessibility = permission_text(p->value("accessibility", json()));
        texts.screen_recording = permission_text(p->value("screen_recording", json()));
      }
      std::lock_guard lock(perm_m_);
      last_permissions_ = texts;
    }
  }
  PermissionTexts perms;
  {
    std::lock_guard lock(perm_m_);
    perms = last_permissions_;
  }
  HostStatusSnapshot snap = build_snapshot(facts, origin, workspace_id, answer, perms);
  bool changed = false;
  {
    std::lock_guard lock(status_m_);
    if (!last_status_ || !(*last_status_ == snap)) {
      last_status_ = snap;
      changed = true;
    }
  }
  if (changed) emit_status(snap);
  co_return snap;
}

namespace {
awaitable<base::Result<void>> set_one(std::string url, bool on, fs::path home) {
  co_return co_await runner::hub_link::set_computer_use(std::move(url), on, std::move(home));
}
}  // namespace

awaitable<Result<void>> HostController::set_computer_use(std::string origin, std::string workspace_id, bool on) {
  auto urls = hub_link_url(origin, workspace_id);
  if (!urls.ok()) co_return urls.error();
  bool any = false, timed_out = false;
  for (const auto& url : *urls) {
    auto r = co_await base::async::with_timeout(*clock_, std::chrono::seconds(10), set_one(url, on, home_));
    if (!r) timed_out = true;
    else if (r->ok()) any = true;
  }
  if (any) co_return Result<void>();
  if (timed_out)
    co_return Error::with_category(ErrorCategory::kHost, "host_unresponsive", "Corvane Host did not answer", true);
  co_return Error::with_category(ErrorCategory::kHost, "host_not_linked",
                                 "this computer is not connected to the workspace", true);
}

awaitable<Result<void>> HostController::ensure_daemon(std::chrono::milliseconds service_limit, int attempts,
                                                     std::chrono::milliseconds pause) {
  std::string method = "daemon.status";
  json none = json::object();
  auto first = co_await daemon_.call(method, none);
  if (first.ok()) co_return Result<void>();
  auto not_running = [] {
    return Error::with_category(ErrorCategory::kHost, "host_not_running", "Corvane Host is not running", true);
  };
  fs::path entry = home_ / "bin" / "corvane-host";
  if (!base::files::path_exists(entry)) co_return not_running();
  log(LogLevel::kInfo, "desktop_core::host_control::controller", "host: Corvane Host does not answer, starting it");
  // The child blocks; it runs on a thread of its own, never on the runtime's.
  auto job = [&entry, service_limit] {
    return run_with_timeout(entry, {"service", "install"}, ChildLimits{service_limit});
  };
  auto r = co_await install_pool().run(job);
  if (!r) warn("desktop_core::host_control::install", "host: corvane-host service install did not finish");
  else if (r->status != 0)
    warn("desktop_core::host_control::install", "host: corvane-host service install: {}",
         std::string(base::utf8::trim(base::utf8::decode_lossy(r->err))));
  for (int i = 0; i < attempts; ++i) {
    auto s = co_await daemon_.call(method, none);
    if (s.ok()) co_return Result<void>();
    co_await clock_->sleep(pause);
  }
  co_return not_running();
}

bool HostController::claim_loop_start() {
  bool expected = false;
  return loop_started_.compare_exchange_strong(expected, true);
}

bool HostController::check_requested() { return wake_.exchange(false); }

}  // namespace desktop_core::host_control
