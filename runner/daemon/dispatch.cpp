#include "runner/daemon/dispatch.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <set>
#include <sstream>

#include "base/async/blocking.h"
#include "base/json/member.h"
#include "base/utf8.h"
#include "base/version.h"
#include "runner/brand/brand.h"
#include "runner/brand/version.h"
#include "runner/config/access.h"
#include "runner/config/decision.h"
#include "runner/config/home.h"
#include "runner/agents/shellenv.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/hub_sizes.h"
#include "runner/daemon/machine_info.h"
#include "runner/daemon/upload_file.h"
#include "runner/service/service.h"
#include "runner/update/update.h"

namespace runner::daemon {

using json = nlohmann::json;
using boost::asio::awaitable;

namespace {

using base::json::member;

// The login shell of `env.reload` may take seconds: never on the runtime's
// threads. One thread, started by the first reload; never freed, as a reload
// may still be running at exit.
base::async::BlockingPool& shell_pool() {
  static auto* pool = new base::async::BlockingPool(1);
  return *pool;
}

base::Error unknown_method(const std::string& m) { return base::make_error("unknown method `{}`", m); }

bool is_local_only(const std::string& m) {
  return m == "daemon.shutdown" || m == "gc.run" || m == "hub.reload" || m == "env.reload";
}

bool is_session_method(const std::string& m) {
  static const std::set<std::string> k = {
      "session.list",  "session.get",   "session.create",  "session.turn",    "session.prompt",
      "session.warm",  "session.abort", "session.close",   "session.answer",  "session.approve",
      "session.history", "session.configure", "session.upload_file"};
  return k.count(m) > 0;
}

bool is_machine_method(const std::string& m) {
  static const std::set<std::string> k = {
      "tools.list", "tools.call",  "tools.approve", "computer.stop", "computer.reset", "computer.resolve",
      "computer.permissions", "exec", "exec.start", "exec.read", "exec.cancel",
      "fs.read", "fs.stat", "fs.write", "fs.edit"};
  return k.count(m) > 0;
}

bool needs_link_check(const std::string& m) {
  return m == "exec" || m == "exec.start" || m == "exec.read" || m == "exec.cancel" || m == "fs.read" ||
         m == "fs.stat" || m == "fs.write" || m == "fs.edit";
}

base::Result<std::string> session_param(SessionsPort& mgr, const json& params, const Origin& origin) {
  BASE_ASSIGN_OR_RETURN(std::string ref, str_param(params, "session_id"));
  return mgr.resolve_for(ref, origin);
}

// `session.history`: the session for the caller, and which of its envelopes.
base::Result<HistoryQuery> history_query(SessionsPort& mgr, const json& params, const Origin& origin) {
  HistoryQuery q;
  BASE_ASSIGN_OR_RETURN(q.session_id, session_param(mgr, params, origin));
  q.after_seq = count_param(params, "after_seq").value_or(0);
  q.limit = count_param(params, "limit");
  q.page = count_param(params, "page");
  return q;
}

bool is_computer_tool(const std::string& name) { return name.rfind("computer_", 0) == 0; }

// Whether this process is the one the autostart service started.
bool managed_by_service() { return runner::service::runs_this_process(); }

json daemon_status(Daemon& d, const Origin& origin) {
  auto cfg = d.cfg();
  auto links = d.link_status();
  json hubs = json::array();
  for (const auto& h : cfg->hubs) {
    if (!origin.is_local() && h.url != origin.url) continue;
    auto st = links.find(h.url);
    hubs.push_back(json{{"access", h.access},
                        {"share_local", h.share_local},
                        {"status", st == links.end() ? std::string("starting") : st->second},
                        {"transport", h.transport},
                        {"url", h.url}});
  }
  auto counts = d.manager->counts(origin);
  auto [mine, others] = d.machine->busy_executions(origin);
  json r;
  r["busy"] = counts.busy + mine;
  r["default_access"] = cfg->default_access;
  r["executions"] = mine;
  r["home"] = origin.is_local() ? json(runner::config::home().string()) : json(nullptr);
  r["hubs"] = std::move(hubs);
  r["idle_timeout_secs"] = cfg->idle_timeout_secs;
  r["live"] = counts.live;
  r["machine_id"] = cfg->machine_id;
  r["managed"] = managed_by_service();
  r["max_live"] = cfg->max_live;
  r["pid"] = static_cast<std::uint64_t>(::getpid());
  r["port"] = d.port();
  r["protocol"] = base::kProtocolVersion;
  r["session_ttl_secs"] = cfg->session_ttl_secs;
  r["sessions"] = counts.visible;
  r["started_at"] = started_at();
  r["version"] = runner::brand::version();
  return r;
}

base::Result<void> reload_config(Daemon& d) {
  BASE_ASSIGN_OR_RETURN(auto cfg, config::Config::load());
  agents::shellenv::set_extra_paths(cfg.extra_paths);
  d.manager->set_cfg(cfg);
  d.set_cfg(std::move(cfg));
  d.reload.bump();
  return base::ok();
}

// Completes creation parameters for a hub: its link's access ("ask" without a
// link) and app name, when the request leaves them out.
json fill_create_defaults(const config::Config& cfg, const Origin& origin, json params) {
  if (origin.is_local() || !params.is_object()) return params;
  const auto* link = cfg.hub_for(origin.url);
  auto access = params.find("access");
  if (access == params.end() || access->is_null()) params["access"] = config::link_access_word(cfg, origin);
  if (params.find("app_name") == params.end() && link && link->app_name) params["app_name"] = *link->app_name;
  return params;
}

base::Result<json> check_answers(const json& params) {
  const json* a = member(params, "answers");
  if (!a || a->is_null()) return json(nullptr);
  if (!a->is_object()) return base::Error("answers must be an object or null");
  json out = json::object();
  for (auto it = a->begin(); it != a->end(); ++it) {
    json list = json::array();
    if (it->is_string()) {
      list.push_back(*it);
    } else if (it->is_array()) {
      for (const auto& e : *it)
        if (e.is_string()) list.push_back(e);
    }
    out[it.key()] = std::move(list);
  }
  return out;
}

// Requests whose text the session keeps in the data folder.
bool stores_text(const std::string& m) {
  return m == "session.create" || m == "session.turn" || m == "session.prompt" || m == "session.answer" ||
         m == "session.configure";
}

awaitable<base::Result<json>> session_method(Daemon& d, const std::string& m, const json& params,
                                             const Origin& origin, AfterReply& after) {
  SessionsPort& mgr = *d.manager;
  auto cfg = d.cfg();
  if (!origin.is_local() && stores_text(m)) {
    if (auto r = check_hub_sizes(params); !r) co_return base::make_error("`{}`: {}", m, r.error().message());
    const auto bytes = params.dump(-1, ' ', false, json::error_handler_t::replace).size();
    if (auto r = d.machine->session_store(*cfg, origin, m, bytes); !r) co_return std::move(r).error();
  }
  std::string sid;
  json p = params;
  if (m == "session.list") {
    // no parameters
  } else if (m == "session.create" || m == "session.turn") {
    if (auto r = check_hub_create_fields(*cfg, origin, params); !r) co_return std::move(r).error();
    p = fill_create_defaults(*cfg, origin, params);
  } else if (m == "session.prompt") {
    auto text = str_param(params, "text");
    if (!text) co_return std::move(text).error();
    auto s = session_param(mgr, params, origin);
    if (!s) co_return std::move(s).error();
    sid = *s;
  } else if (m == "session.answer") {
    auto answers = check_answers(params);
    if (!answers) co_return std::move(answers).error();
    auto s = session_param(mgr, params, origin);
    if (!s) co_return std::move(s).error();
    sid = *s;
    auto rid = str_param(params, "request_id");
    if (!rid) co_return std::move(rid).error();
    p = json{{"request_id", *rid}, {"answers", *answers}};
  } else if (m == "session.approve") {
    auto s = session_param(mgr, params, origin);
    if (!s) co_return std::move(s).error();
    sid = *s;
    auto rid = str_param(params, "request_id");
    if (!rid) co_return std::move(rid).error();
    auto dec = str_param(params, "decision");
    if (!dec) co_return std::move(dec).error();
    if (!config::parse_decision(*dec)) co_return base::Error(config::kDecisionRefusal);
  } else if (m == "session.history") {
    auto q = history_query(mgr, params, origin);
    if (!q) co_return std::move(q).error();
    sid = q->session_id;
    p = json::object();
    p["after_seq"] = q->after_seq;
    if (q->limit) p["limit"] = *q->limit;
    if (q->page) p["page"] = *q->page;
  } else if (m == "session.upload_file") {
    if (auto r = config::method_allowed(*cfg, origin, m); !r) co_return std::move(r).error();
    auto s = session_param(mgr, params, origin);
    if (!s) co_return std::move(s).error();
    co_return co_await upload_file(mgr, *d.machine, *s, params, origin);
  } else {
    // session.get, warm, abort, close, configure: the session first.
    auto s = session_param(mgr, params, origin);
    if (!s) co_return std::move(s).error();
    sid = *s;
  }
  co_return co_await mgr.call(m, p, sid, origin, after);
}

}  // namespace

base::Result<std::string> str_param(const json& params, const char* name) {
  const json* v = member(params, name);
  if (!v || !v->is_string()) return base::make_error("missing parameter `{}`", name);
  return v->get<std::string>();
}

bool flag_param(const json& params, const char* name) {
  const json* v = member(params, name);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> opt_str_param(const json& params, const char* name) {
  const json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> count_param(const json& params, const char* name) {
  const json* v = member(params, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

base::Result<void> check_hub_create_fields(const config::Config& cfg, const Origin& origin, const json& params) {
  if (origin.is_local()) return base::ok();
  auto present = [&](const char* name) {
    const json* v = member(params, name);
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) return !base::utf8::is_blank(v->get_ref<const std::string&>());
    if (v->is_array()) return !v->empty();
    return true;
  };
  const char* refused = nullptr;
  if (present("extra_args"))
    refused = "extra_args";
  else if (present("instructions") && !cfg.hub_instructions_on(origin.url))
    refused = "instructions";
  else if (present("ephemeral"))
    refused = "ephemeral";
  if (!refused) return base::ok();
  return base::make_error("`{}` is accepted from local connections only (`extra_args`, `instructions`, `ephemeral`)",
                          refused);
}

std::vector<std::string> tools_for(const config::Config& cfg, const Origin& origin,
                                   const std::vector<std::string>& all_names) {
  if (origin.is_local() || cfg.computer_use_on(origin.url)) return all_names;
  std::vector<std::string> out;
  for (const auto& n : all_names)
    if (!is_computer_tool(n)) out.push_back(n);
  return out;
}

std::optional<base::Result<json>> dispatch_now(Daemon& d, const std::string& m, const json& params,
                                               const Origin& origin) {
  if (m == "ping") {
    return base::Result<json>(json{{"pong", true},
                                   {"protocol", base::kProtocolVersion},
                                   {"started_at", started_at()},
                                   {"version", runner::brand::version()}});
  }
  if (m == "daemon.status") return base::Result<json>(daemon_status(d, origin));
  if (m == "daemon.shutdown") {
    if (!origin.is_local()) return base::Result<json>(unknown_method(m));
    d.shutdown.notify();
    return base::Result<json>(json{{"ok", true}});
  }
  return std::nullopt;
}

std::optional<base::Result<std::string>> dispatch_text(Daemon& d, const std::string& m, const json& params,
                                                       const Origin& origin) {
  if (m == "session.list") return d.manager->list_text(params, origin);
  if (m != "session.history") return std::nullopt;
  auto q = history_query(*d.manager, params, origin);
  if (!q) return base::Result<std::string>(std::move(q).error());
  return d.manager->history_text(*q);
}

namespace {

// Busy sessions of the caller and of other origins.
awaitable<std::pair<std::uint64_t, std::uint64_t>> busy_sessions(Daemon& d, const Origin& origin) {
  auto c = d.manager->counts(origin);
  if (origin.is_local()) co_return std::pair<std::uint64_t, std::uint64_t>{c.busy, 0};
  co_return std::pair<std::uint64_t, std::uint64_t>{c.busy_own, c.busy - c.busy_own};
}

awaitable<base::Result<json>> daemon_update(std::shared_ptr<Daemon> dp, const json& params, const Origin& origin) {
  Daemon& d = *dp;
  auto cfg = d.cfg();
  bool wait_for_idle = config::update_only_if_idle(*cfg, origin, flag_param(params, "if_idle"));
  auto check = co_await runner::update::check_latest();
  if (!check) co_return std::move(check).error();
  auto sessions = co_await busy_sessions(d, origin);
  auto execs = d.machine->busy_executions(origin);
  std::uint64_t mine = sessions.first + execs.first;
  std::uint64_t elsewhere = origin.is_local() ? 0 : sessions.second + execs.second;
  if (origin.is_local()) mine += sessions.second + execs.second;
  json r;
  if (!check->newer) {
    r["current"] = check->current;
    r["latest"] = check->latest;
    r["updated"] = false;
    co_return r;
  }
  if (elsewhere > 0 || (mine > 0 && wait_for_idle)) {
    r["busy"] = mine + elsewhere;
    r["busy_elsewhere"] = elsewhere;
    r["current"] = check->current;
    r["latest"] = check->latest;
    r["updated"] = false;
    co_return r;
  }
  auto replaced = co_await runner::update::download_and_replace(check->latest);
  if (!replaced) co_return std::move(replaced).error();
  if (auto relaunch = runner::update::relaunch_after_exit(*replaced); !relaunch) co_return std::move(relaunch).error();
  // The reply goes out first; the daemon stops two seconds later.
  boost::asio::co_spawn(
      d.ex,
      [dp]() -> awaitable<void> {
        try {
          co_await dp->clock->sleep(std::chrono::seconds(2));
        } catch (...) {
        }
        dp->shutdown.notify();
      },
      boost::asio::detached);
  r["current"] = check->current;
  r["latest"] = check->latest;
  r["updated"] = true;
  co_return r;
}
}  // namespace

awaitable<base::Result<json>> dispatch(std::shared_ptr<Daemon> dp, const std::string& m, const json& params,
                                       const Origin& origin, AfterReply& after) {
  Daemon& d = *dp;
  if (!origin.is_local() && is_local_only(m)) co_return unknown_method(m);

  if (auto now = dispatch_now(d, m, params, origin)) co_return std::move(*now);
  if (m == "machine.info") {
    auto cfg = d.cfg();
    co_return co_await machine_info(*cfg, origin, *d.machine);
  }
  if (m == "agents.list") {
    auto cfg = d.cfg();
    co_return co_await d.machine->detect_agents(*cfg, flag_param(params, "check_updates"));
  }
  if (m == "agents.models") {
    auto cfg = d.cfg();
    auto agent = str_param(params, "agent");
    if (!agent) co_return std::move(agent).error();
    co_return co_await d.machine->agent_models(*cfg, *agent, flag_param(params, "force"));
  }
  if (m == "daemon.update") co_return co_await daemon_update(dp, params, origin);
  if (m == "gc.run") co_return co_await d.manager->gc(flag_param(params, "idle"));
  if (m == "hub.reload") {
    if (auto r = reload_config(d); !r) co_return std::move(r).error();
    co_return json{{"ok", true}};
  }
  if (m == "env.reload") {
    if (auto r = reload_config(d); !r) co_return std::move(r).error();
    // The login shell may take seconds: never on the runtime's threads.
    co_await shell_pool().run([] { agents::shellenv::reload(); });
    json path = json::array();
    for (const auto& p : agents::shellenv::path_entries()) path.push_back(p.string());
    co_return json{{"ok", true}, {"path", std::move(path)}};
  }
  if (is_session_method(m)) co_return co_await session_method(d, m, params, origin, after);
  if (is_machine_method(m)) {
    auto cfg = d.cfg();
    if (needs_link_check(m)) {
      if (auto r = config::method_allowed(*cfg, origin, m); !r) co_return std::move(r).error();
    }
    co_return co_await d.machine->call(m, params, *cfg, origin);
  }
  co_return unknown_method(m);
}

}  // namespace runner::daemon
