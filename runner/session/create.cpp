// Creating a session (the checks a request passes, a name reused, the new
// record) and changing one's model, effort, access or name.
#include "runner/session/manager.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>

#include "base/files/env.h"
#include "base/home.h"
#include "base/utf8.h"
#include "runner/config/access.h"
#include "runner/config/status.h"
#include "runner/protocol/wire.h"
#include "runner/session/manager_internal.h"

namespace runner::session {

namespace fs = std::filesystem;
using base::Error;
using base::make_error;
using base::Result;

std::string expand_cwd(const std::optional<std::string>& cwd) {
  if (!cwd) return base::user_home().value_or("/").string();
  fs::path p(*cwd);
  auto it = p.begin();
  if (it != p.end() && it->string() == "~") {
    auto home = base::user_home();
    if (!home) return *cwd;
    fs::path out(*home);
    for (++it; it != p.end(); ++it) out /= *it;
    return out.string();
  }
  return *cwd;
}

namespace {

// Conversation ids reach file names and command lines: a hub may only give
// plain ones.
bool safe_native_id(const std::string& id) {
  if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
  return id[0] != '.' && id[0] != '-';
}

// A hub's model and effort reach the agent's command line: a plain value,
// never an option of the agent's own.
Result<void> check_hub_value(const char* name, const std::optional<std::string>& v) {
  if (!v || v->empty()) return {};
  bool plain = v->size() <= 200 && v->front() != '-' &&
               std::none_of(v->begin(), v->end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (plain) return {};
  return make_error("`{}` from a hub must be a plain value (no leading `-`, no control characters, at most 200 bytes)",
                    name);
}

// What a creation asks for, once checked.
struct CreateChecked {
  agents::AgentDef def;
  std::string access;
  Origin origin;
  bool hub = false;
  std::string visibility;
  std::optional<std::string> instructions;
  std::vector<std::string> features;
  std::optional<std::string> app_name;
};

// The agent, the access and the visibility; a hub's session never gets more
// than the hub's own link allows.
Result<CreateChecked> check_agent_and_access(const config::CreateParams& p, const Config& snap, const Catalog& cat) {
  auto def = find_def(cat, snap, p.agent);
  if (!def) {
    std::string ids;
    for (auto& d : cat.registry(snap)) ids += (ids.empty() ? "" : ", ") + d.id;
    return make_error("unknown agent `{}` (available: {})", p.agent, ids);
  }
  CreateChecked c{*def};
  c.access = p.access ? *p.access : snap.default_access;
  auto level = config::parse_access(c.access);
  if (!level) return make_error("access must be one of {}", config::kAccessWords);
  c.origin = p.origin.value_or(Origin::local());
  c.hub = !c.origin.is_local();
  if (c.hub && *level > config::link_access(snap, c.origin))
    return make_error("access `{}` is more than this hub's link allows (`{}`)", c.access,
                      config::link_access_word(snap, c.origin));
  // Below "full" a hub's session runs only on an agent that something besides
  // its goodwill keeps to the session's access.
  if (c.hub && config::link_access(snap, c.origin) < config::Access::Full &&
      !agents::holds_access(def->protocol, *level))
    return make_error("agent `{}` cannot be kept to `{}` access: a hub below `full` starts sessions only on agents "
                      "that can",
                      def->id, c.access);
  c.visibility = p.visibility.value_or("shared");
  if (c.visibility != "shared" && c.visibility != "local")
    return make_error("visibility must be one of {}", "shared, local");
  if (c.hub && c.visibility == "local")
    return Error("a hub cannot create a `local` session: it would be hidden from that hub too");
  return c;
}

// What only a local caller, or a hub this computer allows, may ask for; and
// the bounds of the extra arguments.
Result<void> check_caller_limits(const config::CreateParams& p, const Config& snap, const CreateChecked& c) {
  if (c.hub) {
    if (!p.extra_args.empty() || p.ephemeral)
      return Error("`extra_args` and `ephemeral` are accepted from local connections only");
    if (c.instructions && !snap.hub_instructions_on(c.origin.url))
      return Error("`instructions` are accepted from local connections, and from hubs this computer allows");
    if (p.resume && !safe_native_id(*p.resume))
      return make_error("resume id `{}` is not a plain conversation id", *p.resume);
    BASE_TRY(check_hub_value("model", p.model));
    BASE_TRY(check_hub_value("effort", p.effort));
  }
  if (p.extra_args.size() > 64) return make_error("`extra_args` takes at most {} arguments", 64);
  for (const auto& a : p.extra_args)
    if (a.size() > 4096) return make_error("an `extra_args` entry is {} bytes; the limit is {}", a.size(), 4096);
  for (const auto& a : p.extra_args)
    if (a.find('\0') != std::string::npos) return Error("`extra_args` entries cannot contain NUL bytes");
  return {};
}

// What the agent must support for the request: instructions, ephemeral, an app name.
Result<void> check_agent_features(const config::CreateParams& p, const Catalog& cat, CreateChecked& c) {
  c.features = cat.features(c.def);
  auto has = [&](const char* w) { return std::find(c.features.begin(), c.features.end(), w) != c.features.end(); };
  if (c.instructions) {
    if (!has("instructions"))
      return make_error("agent `{}` does not support `instructions` (no `instructions` in its features)", c.def.id);
    if (c.instructions->size() > 32768)
      return make_error("`instructions` is {} bytes; the limit is {}", c.instructions->size(), 32768);
    if (c.instructions->find('\0') != std::string::npos) return Error("`instructions` cannot contain NUL bytes");
  }
  if (p.ephemeral && !has("ephemeral"))
    return make_error("agent `{}` does not support `ephemeral` (no `ephemeral` in its features)", c.def.id);
  if (p.app_name) {
    BASE_ASSIGN_OR_RETURN(auto a, cat.validate_app(*p.app_name));
    c.app_name = std::move(a);
  }
  if (p.ephemeral && p.resume) return Error("an `ephemeral` session cannot `resume` a native conversation");
  return {};
}

Result<CreateChecked> check_create(const config::CreateParams& p, const Config& snap, const Catalog& cat) {
  BASE_ASSIGN_OR_RETURN(CreateChecked c, check_agent_and_access(p, snap, cat));
  if (p.instructions && !base::utf8::is_blank(*p.instructions)) c.instructions = p.instructions;
  BASE_TRY(check_caller_limits(p, snap, c));
  BASE_TRY(check_agent_features(p, cat, c));
  return c;
}

SessionMeta new_record(const config::CreateParams& p, CreateChecked c, std::string cwd,
                       std::optional<std::string> agent_home, uint64_t now) {
  SessionMeta m;
  m.id = protocol::short_id();
  m.name = p.name;
  m.agent = p.agent;
  m.cwd = std::move(cwd);
  m.model = p.model;
  m.effort = p.effort;
  m.access = std::move(c.access);
  m.native_id = p.resume;
  m.status = config::status_word(config::SessionStatus::Idle);
  m.created_at = m.last_active_at = now;
  m.features = std::move(c.features);
  m.origin = c.origin.tag();
  m.visibility = std::move(c.visibility);
  m.history = p.history.value_or(true);
  m.extra_args = p.extra_args;
  m.instructions = std::move(c.instructions);
  m.ephemeral = p.ephemeral;
  m.app_name = std::move(c.app_name);
  m.agent_home = std::move(agent_home);
  return m;
}

}  // namespace

Result<SessionMeta> Manager::create(config::CreateParams p) {
  Config snap = cfg();
  const Catalog& cat = opts_.catalog;
  BASE_ASSIGN_OR_RETURN(CreateChecked checked, check_create(p, snap, cat));
  const Origin& origin = checked.origin;
  const bool hub = checked.hub;

  // From the name check to the registration no other creation may decide on
  // a name, so two concurrent creations never make two sessions of one name.
  std::unique_lock name_lock(create_m_);
  if (p.name) {
    if (auto found = resolve(*p.name)) {
      BASE_ASSIGN_OR_RETURN(auto f, find(*found));
      SessionMeta rec = f.second->with_meta([](SessionMeta& m) { return m; });
      if (!can_see(origin, rec)) return make_error("session name `{}` is in use", *p.name);
      if (rec.agent != p.agent) return make_error("session `{}` exists with agent `{}`", *p.name, rec.agent);
      if (p.warm) {
        BASE_ASSIGN_OR_RETURN(auto h, handle(f.first));
        (void)h.second.tx.send(Cmd::Warm{});
      }
      return rec;
    }
  }
  if (hub) {
    std::size_t kept = 0;
    bool hidden_conversation = false;
    {
      std::lock_guard lk(table_m_);
      for (auto& [id, h] : table_) {
        std::lock_guard mk(h.shared->meta_m);
        const auto& m = h.shared->meta;
        kept += m.origin == origin.url;
        hidden_conversation = hidden_conversation || (p.resume && m.native_id == p.resume && !can_see(origin, m));
      }
    }
    if (hidden_conversation)
      return make_error("resume id `{}` is the conversation of a session this hub cannot see", *p.resume);
    if (kept >= opts_.hub_sessions)
      return make_error("this hub keeps {} sessions on this computer, the most one hub may; close one of them first",
                        kept);
  }
  std::string cwd = expand_cwd(p.cwd);
  if (!base::files::is_dir(cwd)) return make_error("cwd `{}` is not a directory", cwd);
  if (hub) BASE_TRY(cat.check_hub_folder(snap, origin, cwd, "session.create"));
  // An isolated hub's agent gets a home of its own; a resumed conversation keeps the one it had.
  std::optional<std::string> agent_home;
  // Below "full" claude's folder is the sandbox's to leave writable: the
  // person's own one holds every conversation they had with it.
  const bool apart = hub && config::link_access(snap, origin) < config::Access::Full &&
                     checked.def.protocol == agents::Protocol::Claude;
  if (hub && (apart || snap.isolated_agents_on(origin.url))) {
    if (!p.resume) {
      agent_home = cat.home_for(checked.def);
    } else {
      {
        std::lock_guard lk(table_m_);
        for (auto& [id, h] : table_) {
          std::lock_guard mk(h.shared->meta_m);
          const auto& m = h.shared->meta;
          if (m.agent == p.agent && m.native_id == p.resume && m.agent_home) {
            agent_home = m.agent_home;
            break;
          }
        }
      }
      if (!agent_home) agent_home = cat.home_for_resume(checked.def, *p.resume);
      if (!agent_home && apart) agent_home = cat.home_for(checked.def);
    }
  }
  SessionMeta m = new_record(p, std::move(checked), std::move(cwd), std::move(agent_home), opts_.clock->epoch_ms());
  // The first block of numbers is stored with the record by the persist below.
  spawn_runner(m)->seq_reserve = kSeqBlock;
  name_lock.unlock();
  if (p.warm) {
    std::lock_guard lk(table_m_);
    if (auto it = table_.find(m.id); it != table_.end()) (void)it->second.tx.send(Cmd::Warm{});
  }
  persist();
  return m;
}

Result<SessionMeta> Manager::configure(const std::string& ref, const config::ConfigureParams& p) {
  return configure_as(ref, p, Origin::local());
}

Result<void> Manager::hub_may_change(const std::string& ref, const Origin& origin) {
  if (origin.is_local() || config::link_access(cfg(), origin) == config::Access::Full) return base::ok();
  BASE_ASSIGN_OR_RETURN(auto m, get(ref));
  if (m.origin != origin.url)
    return make_error("session `{}` was not started by this hub: it is configured and closed on this computer", m.id);
  return base::ok();
}

Result<SessionMeta> Manager::configure_as(const std::string& ref, const config::ConfigureParams& p,
                                          const Origin& origin) {
  BASE_TRY(hub_may_change(ref, origin));
  BASE_ASSIGN_OR_RETURN(auto h, find(ref));
  std::optional<config::Access> level;
  if (p.access && !(level = config::parse_access(*p.access)))
    return make_error("access must be one of {}", config::kAccessWords);
  if (!origin.is_local()) {
    BASE_TRY(check_hub_value("model", p.model));
    BASE_TRY(check_hub_value("effort", p.effort));
  }
  if (level && !origin.is_local()) {
    Config snap = cfg();
    if (*level > config::link_access(snap, origin))
      return make_error("access `{}` is more than this hub's link allows (`{}`)", *p.access,
                        config::link_access_word(snap, origin));
    auto def = find_def(opts_.catalog, snap, h.second->with_meta([](SessionMeta& m) { return m.agent; }));
    if (config::link_access(snap, origin) < config::Access::Full && (!def || !agents::holds_access(def->protocol, *level)))
      return make_error("agent of session `{}` cannot be kept to `{}` access", h.first, *p.access);
  }
  std::unique_lock name_lock(create_m_, std::defer_lock);
  if (p.name) {
    name_lock.lock();
    if (auto found = resolve(*p.name); found && *found != h.first) return make_error("name `{}` is taken", *p.name);
  }
  SessionMeta copy;
  {
    std::lock_guard lk(h.second->meta_m);
    auto& m = h.second->meta;
    auto set = [](std::optional<std::string>& field, const std::optional<std::string>& v) {
      if (!v) return;
      if (v->empty()) field.reset();
      else field = *v;
    };
    set(m.model, p.model);
    set(m.effort, p.effort);
    if (p.access) {
      if (*p.access != m.access) m.allow_session = false;
      m.access = *p.access;
    }
    set(m.name, p.name);
    copy = m;
  }
  // A stored session has no agent to restart: its next one starts with these.
  if (p.model || p.effort || p.access) send_if_awake(h.first, Cmd::Restart{});
  if (p.name) {
    std::lock_guard lk(table_m_);
    if (auto it = table_.find(h.first); it != table_.end()) it->second.name = copy.name;
  }
  if (name_lock.owns_lock()) name_lock.unlock();
  persist();
  return copy;
}

}  // namespace runner::session
