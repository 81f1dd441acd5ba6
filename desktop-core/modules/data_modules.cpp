/*
 * Keeps the agents, billing and members data of workspaces in step with events from the bus, and
 * answers direct requests for it. data_run receives events one by one, react turns each into a
 * Reaction, and the result is either a plain reload or a refresh, which invalidates stored copies
 * before it reloads. Requests and reloads both build their key in data_key, so they address the
 * same resource. The connectors and computers loops are simpler: on a trigger they invalidate one
 * path, and connectors then tells the UI.
 */
#include "desktop-core/modules/data_modules.h"

#include "base/split.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/path_segment.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"

namespace desktop_core::modules {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "desktop_core::modules";
constexpr std::string_view kWorkspacesPrefix = "/api/app/workspaces/";
constexpr size_t kMaxIdBytes = 128;

// Only ASCII letters, digits, '-' and '_' pass, so an id can hold no slash, dot or percent sign
// that would change the path it is put into.
bool id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<std::string> hint_type(const nlohmann::json& hint) {
  if (!hint.is_object()) return std::nullopt;
  auto it = hint.find("type");
  if (it == hint.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// No value here widens the refresh: react passes it on, and an absent workspace means every
// workspace.
std::optional<std::string> hint_workspace(const nlohmann::json& hint) {
  if (!hint.is_object()) return std::nullopt;
  auto it = hint.find("workspace_id");
  if (it == hint.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What one bus event asks of a data module: nothing, or a reload or refresh.
struct Reaction {
  enum Kind { kNone, kReload, kReloadEntered, kRefresh } kind = kNone;
  std::optional<std::string> workspace_id;  // none: every workspace
};

// Decides without side effects what an event means for module m. Entering a workspace and resuming
// concern all three modules; the later branches depend on m. A finished turn, for example,
// refreshes billing for its workspace and gives kNone for agents and members.
Reaction react(DataModule m, const bus::KernelEvent& e) {
  using R = Reaction;
  if (auto* w = std::get_if<bus::WorkspaceEntered>(&e)) return {R::kReload, w->workspace_id};
  if (std::holds_alternative<bus::Resumed>(e)) return {R::kReloadEntered, std::nullopt};
  if (auto* h = std::get_if<bus::HintReceived>(&e)) {
    auto type = hint_type(h->hint);
    if (!type) return {};
    if (m == DataModule::kAgents && *type == "runtime_changed") return {R::kRefresh, hint_workspace(h->hint)};
    // The hint's own workspace_id is not read here, so this refreshes billing for every workspace.
    if (m == DataModule::kBilling && *type == "billing_coupon_changed") return {R::kRefresh, std::nullopt};
    return {};
  }
  if (auto* w = std::get_if<bus::WriteSucceeded>(&e)) {
    switch (m) {
      case DataModule::kAgents:
        if (agents_write(w->path)) return {R::kRefresh, w->workspace_id};
        return {};
      case DataModule::kBilling:
        if (billing_write(w->path)) return {R::kRefresh, w->workspace_id};
        return {};
      case DataModule::kMembers:
        // Members take the workspace from the written path, not from the event, because the path
        // names the workspace whose members changed.
        if (auto ws = members_write(w->path)) return {R::kRefresh, std::move(ws)};
        return {};
    }
    return {};
  }
  if (m == DataModule::kBilling) {
    if (auto* t = std::get_if<bus::TurnFinished>(&e)) return {R::kRefresh, t->workspace_id};
    if (auto* s = std::get_if<bus::SendRefusedForCredits>(&e)) return {R::kRefresh, s->workspace_id};
    if (auto* s = std::get_if<bus::SpeechRefusedForCredits>(&e)) return {R::kRefresh, s->workspace_id};
  }
  if (m == DataModule::kAgents) {
    if (auto* l = std::get_if<bus::LocalComputerChanged>(&e)) return {R::kRefresh, l->workspace_id};
  }
  return {};
}

const char* module_word(DataModule m) {
  switch (m) {
    case DataModule::kAgents: return "agents";
    case DataModule::kBilling: return "billing";
    case DataModule::kMembers: return "members";
  }
  return "module";
}

}  // namespace

const resource::ResourceSpec& data_spec(DataModule m) {
  switch (m) {
    case DataModule::kAgents: return resource::kAgentsSpec;
    case DataModule::kBilling: return resource::kBillingSpec;
    case DataModule::kMembers: return resource::kMembersSpec;
  }
  // Reached only for a value outside the enumerators; the function returns a reference and must
  // return something.
  return resource::kAgentsSpec;
}

// Accepts 1 to 128 bytes; an empty id or one of 129 bytes is refused.
bool well_formed_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxIdBytes;
  for (unsigned char c : id) ok = ok && id_char(c);
  return ok;
}

Result<void> check_workspace_id(std::string_view id) {
  if (!well_formed_id(id)) return Error::validation("invalid_workspace_id", "invalid workspace identifier");
  return Result<void>();
}

namespace members {
// The id is checked before any text is joined, so "a/b" gives an error instead of a path with an
// extra segment.
Result<std::string> path(std::string_view workspace_id) {
  if (auto v = check_workspace_id(workspace_id); !v.ok()) return v.error();
  auto seg = path_segment(workspace_id);
  if (!seg) return std::move(seg).error();
  std::string p(kWorkspacesPrefix);
  p += *seg;
  p += "/members";
  return p;
}
}  // namespace members

// Only the members key can fail, since its path contains the workspace id; the other two have
// fixed paths and carry the workspace in the key alone. The trace id becomes the request id of the
// load.
Result<resource::ListKey> data_key(DataModule m, const std::string& workspace_id, const std::string& trace_id) {
  resource::ListKey key;
  switch (m) {
    case DataModule::kAgents:
      key = resource::ListKey::make(workspace_id, agents::kPath);
      key.params.emplace_back("limit", "100");
      break;
    case DataModule::kBilling:
      key = resource::ListKey::make(workspace_id, billing::kPath);
      break;
    case DataModule::kMembers: {
      auto p = members::path(workspace_id);
      if (!p) return std::move(p).error();
      key = resource::ListKey::make(workspace_id, std::move(*p));
      break;
    }
  }
  key.request_id = trace_id;
  return key;
}

// The leading slash makes the first segment empty, so "/api/app/agents/x" has "agents" at index 3.
// Whole segments are compared, and "/api/app/agents2" does not match. From the marketplace only
// the form "/api/app/agent-marketplace/m1/use" counts, with exactly six segments.
bool agents_write(std::string_view path) {
  auto seg = base::split(path, '/');
  if (seg.size() < 4 || !seg[0].empty() || seg[1] != "api" || seg[2] != "app") return false;
  if (seg[3] == "agents") return true;
  return seg.size() == 6 && seg[3] == "agent-marketplace" && seg[5] == "use";
}

bool billing_write(std::string_view path) {
  // The final slash belongs to the prefix, so "/api/app/billing" alone does not match.
  constexpr std::string_view prefix = "/api/app/billing/";
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// "/api/app/workspaces/w1/invites/x" gives "w1", while "/api/app/workspaces/w1" gives nothing. The
// id is not checked here; members::path does that when the refresh uses it.
std::optional<std::string> members_write(std::string_view path) {
  if (path.size() < kWorkspacesPrefix.size() || path.substr(0, kWorkspacesPrefix.size()) != kWorkspacesPrefix)
    return std::nullopt;
  auto seg = base::split(path.substr(kWorkspacesPrefix.size()), '/');
  if (seg.size() < 2 || (seg[1] != "members" && seg[1] != "invites")) return std::nullopt;
  return std::string(seg[0]);
}

// Scope, params and trace id are taken by value, so they stay alive in the coroutine while it is
// suspended. An absent, non-text or empty workspaceId gives the same missing_parameter error.
asio::awaitable<Result<nlohmann::json>> data_get(DataModule m, std::shared_ptr<scope::AccountScope> scope,
                                                 nlohmann::json params, std::string trace_id) {
  std::string workspace_id;
  if (params.is_object()) {
    auto it = params.find("workspaceId");
    if (it != params.end() && it->is_string()) workspace_id = it->get<std::string>();
  }
  if (workspace_id.empty()) co_return Error::validation("missing_parameter", "missing `workspaceId`");
  auto key = data_key(m, workspace_id, trace_id);
  if (!key) co_return std::move(key).error();
  auto got = co_await resource::get(std::move(*key), scope, data_spec(m));
  if (!got) co_return std::move(got).error();
  co_return std::move(got->doc);
}

// Starts the load and returns without waiting for it, so the caller learns nothing of the outcome.
// An id that yields no key is logged at debug level and skipped.
void data_reload(DataModule m, const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id,
                 const std::string& trace_id) {
  auto key = data_key(m, workspace_id, trace_id);
  if (!key) {
    log(LogLevel::kDebug, kTarget, "{}: no reload for {}: {}", module_word(m), workspace_id, key.error().message);
    return;
  }
  resource::spawn_resource_load(scope, std::move(*key), data_spec(m));
}

// Invalidation is awaited first and the reloads start after it, so that they do not settle for the
// copy that has just become stale. Workspaces without a live entry are invalidated but not loaded.
asio::awaitable<void> data_refresh(DataModule m, std::shared_ptr<scope::AccountScope> scope, std::string trace_id,
                                   std::optional<std::string> workspace_id) {
  // No switch here: g++ 12 mishandles case-scoped locals in coroutines.
  if (m != DataModule::kMembers) {
    std::string path = m == DataModule::kAgents ? agents::kPath : billing::kPath;
    // workspace_id is not moved away here, because the loop at the end still filters by it.
    co_await resource::invalidate(scope, std::move(path), workspace_id);
  } else {
    std::vector<std::string> ids;
    if (workspace_id) {
      ids.push_back(*workspace_id);
    } else {
      // Each workspace has its own members path, so "every workspace" has to be spelled out from
      // the cached list. If that list can't be read, nothing is invalidated, but the live entries
      // are still reloaded.
      auto cached = co_await scope->store()->cached_workspaces();
      if (cached) {
        for (const auto& w : *cached) {
          if (!w.is_object()) continue;
          auto it = w.find("id");
          if (it != w.end() && it->is_string()) ids.push_back(it->get<std::string>());
        }
      }
    }
    for (const auto& id : ids) {
      auto p = members::path(id);
      if (!p) continue;  // an id that breaks the rule has no copy to mark
      std::optional<std::string> ws = id;
      std::string path = std::move(*p);
      co_await resource::invalidate(scope, std::move(path), std::move(ws));
    }
  }
  for (const auto& entry : scope->live_entries())
    if (!workspace_id || entry->workspace_id == *workspace_id) data_reload(m, scope, entry->workspace_id, trace_id);
}

// Runs until the receiver is closed. A refresh is awaited before the next event is received, so
// refreshes of one module do not overlap within this loop, though the loads they start may still
// be running.
asio::awaitable<void> data_run(DataModule m, std::shared_ptr<scope::AccountScope> scope, bus::Receiver listener) {
  while (true) {
    auto got = co_await listener.recv();
    if (got.closed()) co_return;
    if (!got) {
      // The missed events are unknown, so any workspace may be out of date and all are refreshed.
      // There is no message to take a trace id from, hence a new one.
      if (got.lagged() > 0) {
        std::string trace = new_uuid_string();
        co_await data_refresh(m, scope, std::move(trace), std::nullopt);
      }
      continue;
    }
    bus::MessagePtr msg = *got.value;
    Reaction r = react(m, msg->event);
    if (r.kind == Reaction::kReload) {
      // kReload comes only from WorkspaceEntered, which supplies the id dereferenced here.
      data_reload(m, scope, *r.workspace_id, msg->trace_id);
    } else if (r.kind == Reaction::kReloadEntered) {
      // After a resume the live entries are loaded again without invalidating anything first.
      for (const auto& entry : scope->live_entries()) data_reload(m, scope, entry->workspace_id, msg->trace_id);
    } else if (r.kind == Reaction::kRefresh) {
      std::string trace = msg->trace_id;
      std::optional<std::string> ws = std::move(r.workspace_id);
      co_await data_refresh(m, scope, std::move(trace), std::move(ws));
    }
  }
}

namespace {
asio::awaitable<void> invalidate_one(std::shared_ptr<scope::AccountScope> scope, const char* path) {
  std::vector<std::string> paths{path};
  co_await net::gateway::invalidate_paths(scope, std::move(paths));
}
}  // namespace

namespace connectors {
// A hint without a readable type gives an empty optional, which compares unequal to the text, so
// it does not trigger.
bool triggers(const bus::KernelEvent& e) {
  if (auto* h = std::get_if<bus::HintReceived>(&e)) return hint_type(h->hint) == "connectors_changed";
  return false;
}
asio::awaitable<void> run(std::shared_ptr<scope::AccountScope> scope, bus::Receiver listener) {
  while (true) {
    auto got = co_await listener.recv();
    if (got.closed()) co_return;
    // Lost events count as a trigger, since one of them may have been a connectors change.
    bool go = got ? triggers((*got.value)->event) : got.lagged() > 0;
    if (!go) continue;
    // The invalidation finishes before the event goes out, so a UI that asks again on hearing it
    // comes after the old copy was marked.
    co_await invalidate_one(scope, kPath);
    scope->emit_next([](uint64_t rev) { return ui_events::UiEventItem::connectors_changed(rev); });
  }
}
}  // namespace connectors

namespace computers {
// Besides the runtime_changed hint, resuming, a new hints connection and a change of the local
// computer all trigger.
bool triggers(const bus::KernelEvent& e) {
  if (std::holds_alternative<bus::Resumed>(e) || std::holds_alternative<bus::HintsConnected>(e) ||
      std::holds_alternative<bus::LocalComputerChanged>(e))
    return true;
  if (auto* h = std::get_if<bus::HintReceived>(&e)) return hint_type(h->hint) == "runtime_changed";
  return false;
}
// Unlike the connectors loop, this one emits no UI event and starts no load; it only invalidates
// the path.
asio::awaitable<void> run(std::shared_ptr<scope::AccountScope> scope, bus::Receiver listener) {
  while (true) {
    auto got = co_await listener.recv();
    if (got.closed()) co_return;
    bool go = got ? triggers((*got.value)->event) : got.lagged() > 0;
    if (!go) continue;
    co_await invalidate_one(scope, kPath);
  }
}
}  // namespace computers

}  // namespace desktop_core::modules
