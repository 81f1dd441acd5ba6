#include "base/json/member.h"
#include "runner/drivers/acp_map.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/utf8.h"
#include "runner/drivers/tool_output.h"

namespace runner::drivers::acp {

namespace {

struct ChunkContent {
  std::optional<std::string> text;
};
struct ChunkUpdate {
  std::string sessionUpdate;
  std::optional<ChunkContent> content;
};
struct ChunkParams {
  std::optional<ChunkUpdate> update;
};
struct ChunkLine {
  std::string method;
  std::optional<nlohmann::json> id;
  std::optional<ChunkParams> params;
};

constexpr auto json_schema(std::type_identity<ChunkContent>) {
  using namespace base::json;
  return record<ChunkContent>("struct ChunkContent", field("text", &ChunkContent::text)).only_object();
}
constexpr auto json_schema(std::type_identity<ChunkUpdate>) {
  using namespace base::json;
  return record<ChunkUpdate>("struct ChunkUpdate", field("sessionUpdate", &ChunkUpdate::sessionUpdate).required(),
                             field("content", &ChunkUpdate::content))
      .only_object();
}
constexpr auto json_schema(std::type_identity<ChunkParams>) {
  using namespace base::json;
  return record<ChunkParams>("struct ChunkParams", field("update", &ChunkParams::update)).only_object();
}
constexpr auto json_schema(std::type_identity<ChunkLine>) {
  using namespace base::json;
  return record<ChunkLine>("struct ChunkLine", field("method", &ChunkLine::method).required(),
                           field("id", &ChunkLine::id), field("params", &ChunkLine::params))
      .only_object();
}

}  // namespace

using nlohmann::json;
using protocol::AgentEvent;

namespace {

using base::json::member;
constexpr auto& text = base::json::text_member;
using base::json::copy_or_null;
// The first entry of `configOptions` of `category`.
const json* config_option(const json& reply, std::string_view category) {
  auto* opts = member(reply, "configOptions");
  if (!opts || !opts->is_array()) return nullptr;
  for (const auto& o : *opts) {
    auto* c = text(o, "category");
    if (c && *c == category) return &o;
  }
  return nullptr;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// claude-code-acp announces a call first with `rawInput: {}` and again with the input.
bool empty_input(const json& update) {
  auto* r = member(update, "rawInput");
  return r && (r->is_null() || (r->is_object() && r->empty()));
}

bool has_input(const json& update) {
  auto* r = member(update, "rawInput");
  return r && !r->is_null() && !(r->is_object() && r->empty());
}

void flush_held(State& st, std::vector<DriverMsg>& out) {
  if (!st.held_error) return;
  out.emplace_back(AgentEvent::TextDelta{std::move(st.held_error->first), std::nullopt});
  st.held_error.reset();
  st.text_emitted = true;
}

void message_chunk(std::string t, State& st, std::vector<DriverMsg>& out);

const json* option_of_kind(const json& options, std::string_view kind) {
  if (!options.is_array()) return nullptr;
  for (const auto& o : options) {
    auto* k = text(o, "kind");
    if (k && *k == kind) return &o;
  }
  return nullptr;
}

json selected(const json& option) {
  auto* id = text(option, "optionId");
  if (!id) return cancelled_reply();
  return {{"outcome", {{"outcome", "selected"}, {"optionId", *id}}}};
}

}  // namespace

// ---------------------------------------------------------------- setup

std::vector<std::string> mode_candidates(std::string_view access) {
  if (access == "read_only") return {"plan", "read-only", "readonly"};
  if (access == "edit") return {"autoEdit", "acceptEdits", "auto-edit", "accept-edits", "auto"};
  if (access == "full") return {"yolo", "bypassPermissions", "bypass", "full-access", "auto"};
  return {"default"};
}

std::optional<std::string> mode_to_set(const json& reply, std::string_view access) {
  auto* modes = member(reply, "modes");
  auto* avail = modes ? member(*modes, "availableModes") : nullptr;
  if (!avail || !avail->is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& m : *avail)
    if (auto* id = text(m, "id")) ids.insert(*id);
  for (const auto& c : mode_candidates(access)) {
    if (!ids.count(c)) continue;
    auto* cur = text(*modes, "currentModeId");
    if (cur && *cur == c) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

std::optional<std::string> current_model(const json& reply) {
  if (auto* o = config_option(reply, "model")) {
    if (auto* v = text(*o, "currentValue")) return *v;
  }
  auto* models = member(reply, "models");
  if (models) {
    if (auto* c = text(*models, "currentModelId")) return *c;
  }
  return std::nullopt;
}

std::optional<std::string> preferred_model_setter(const json& reply) {
  if (auto* o = config_option(reply, "model")) {
    if (auto* id = text(*o, "id")) return *id;
  }
  auto* models = member(reply, "models");
  if (!models || !models->is_object() || member(reply, "configOptions")) return std::string("model");
  return std::nullopt;
}

std::vector<std::pair<json, json>> option_values(const json& option) {
  std::vector<std::pair<json, json>> out;
  auto* opts = member(option, "options");
  if (!opts || !opts->is_array()) return out;
  auto add = [&](const json& e) { out.emplace_back(copy_or_null(e, "value"), copy_or_null(e, "name")); };
  for (const auto& e : *opts) {
    auto* group = member(e, "options");
    if (group && group->is_array()) {
      for (const auto& g : *group) add(g);
    } else {
      add(e);
    }
  }
  return out;
}

std::optional<ThoughtLevel> thought_level(const json& reply, std::string_view effort) {
  auto* o = config_option(reply, "thought_level");
  if (!o) return std::nullopt;
  std::vector<std::string> values;
  for (auto& [v, n] : option_values(*o))
    if (v.is_string()) values.push_back(v.get<std::string>());
  if (values.empty()) return std::nullopt;
  std::optional<std::string> chosen;
  if (std::find(values.begin(), values.end(), effort) != values.end()) chosen = std::string(effort);
  else if (effort == "max") chosen = values.back();
  if (!chosen) return std::nullopt;
  auto* id = text(*o, "id");
  if (!id) return std::nullopt;
  auto* cur = text(*o, "currentValue");
  return ThoughtLevel{*id, *chosen, cur && *cur == *chosen};
}

std::vector<json> models_of(const json& reply) {
  std::vector<json> out;
  std::optional<json> efforts;
  if (auto* t = config_option(reply, "thought_level")) {
    efforts = json::array();
    for (auto& [v, n] : option_values(*t)) efforts->push_back(v);
  }
  if (auto* m = config_option(reply, "model")) {
    for (auto& [v, n] : option_values(*m)) {
      json e = {{"id", v}, {"name", n}};
      if (efforts) e["efforts"] = *efforts;
      out.push_back(std::move(e));
    }
    return out;
  }
  auto* models = member(reply, "models");
  auto* avail = models ? member(*models, "availableModels") : nullptr;
  if (!avail || !avail->is_array()) return out;
  for (const auto& a : *avail)
    out.push_back({{"id", copy_or_null(a, "modelId")}, {"name", copy_or_null(a, "name")},
                   {"description", copy_or_null(a, "description")}});
  return out;
}

json with_meta(json params, const std::optional<json>& meta) {
  if (meta) params["_meta"] = *meta;
  return params;
}

// ---------------------------------------------------------------- turns

std::string content_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) {
      auto t = content_text(e);
      if (t.empty()) continue;
      if (!out.empty()) out += '\n';
      out += t;
    }
    return out;
  }
  if (v.is_object()) {
    if (auto* t = text(v, "text")) return *t;
    if (auto* c = member(v, "content")) return content_text(*c);
    auto* type = text(v, "type");
    if (type && *type == "diff") {
      auto* p = text(v, "path");
      return p ? *p : std::string("diff");
    }
  }
  return "";
}

bool has_code_marker(std::string_view t) {
  constexpr std::string_view mark = "(code ";
  for (size_t at = t.find(mark); at != std::string_view::npos; at = t.find(mark, at + 1)) {
    size_t i = at + mark.size();
    if (i < t.size() && t[i] == '-') ++i;
    size_t digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i > digits && i < t.size() && t[i] == ')') return true;
  }
  return false;
}

std::optional<std::string> error_banner(std::string_view chunk) {
  std::string_view t = base::utf8::trim(chunk);
  constexpr std::string_view warning = "\xE2\x9A\xA0", vs16 = "\xEF\xB8\x8F";
  if (!t.starts_with(warning)) return std::nullopt;
  t.remove_prefix(warning.size());
  if (t.starts_with(vs16)) t.remove_prefix(vs16.size());
  if (t.empty() || base::utf8::trim_start(t).size() == t.size()) return std::nullopt;
  std::string message(base::utf8::trim(t));
  if (message.empty()) return std::nullopt;
  static const char* statuses[] = {"CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
                                   "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
                                   "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
                                   "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  std::string_view m = message;
  for (const char* s : statuses) {
    std::string_view name = s;
    if (!m.starts_with(name)) continue;
    auto rest = m.substr(name.size());
    if (rest.starts_with(":") || rest.starts_with(" (")) return message;
  }
  if (has_code_marker(m)) return message;
  std::string lower = lower_ascii(m);
  static const char* leading[] = {"agent executor error:", "generating and executing:", "transport error",
                                  "json-rpc error:", "stdiorpc:", "request failed", "stream failed",
                                  "network error", "authentication failed", "auth failed", "not logged in",
                                  "login required", "out of ai credits", "quota exceeded", "rate limit"};
  for (const char* p : leading)
    if (std::string_view(lower).starts_with(p)) return message;
  for (const char* p : {"context deadline exceeded", "connection reset by peer", "unexpected eof"})
    if (lower.find(p) != std::string::npos) return message;
  return std::nullopt;
}

std::string clean_error(std::string_view raw) {
  std::string s;
  s.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      s += ' ';
      ++i;
    } else {
      s += raw[i];
    }
  }
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      t += '"';
      ++i;
    } else {
      t += s[i];
    }
  }
  constexpr std::string_view key = "\"message\":";
  if (auto at = t.find(key); at != std::string::npos) {
    size_t i = at + key.size();
    while (i < t.size() && (t[i] == ' ' || t[i] == '"' || t[i] == '\\' || t[i] == '{')) ++i;
    size_t end = t.find_first_of("\"\\", i);
    std::string taken;
    if (end != std::string::npos) {
      taken = t.substr(i, end - i);
    } else {
      size_t n = std::min<size_t>(t.size() - i, 300);
      while (n > 0 && i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) --n;
      taken = t.substr(i, n);
    }
    if (!taken.empty() && taken[0] != '{') return taken;
  }
  size_t chars = 0, i = 0;
  while (i < t.size() && chars < 600) {
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return t.substr(0, i);
}

namespace {
void message_chunk(std::string t, State& st, std::vector<DriverMsg>& out) {
  if (t.empty()) return;
  flush_held(st, out);
  if (st.antigravity) {
    if (auto banner = error_banner(t)) {
      st.held_error = std::make_pair(std::move(t), std::move(*banner));
      return;
    }
  }
  st.text_emitted = true;
  out.emplace_back(AgentEvent::TextDelta{std::move(t), std::nullopt});
}
}  // namespace

std::vector<DriverMsg> map_update(const json& update, State& st) {
  std::vector<DriverMsg> out;
  if (!st.ready) return out;
  auto* kind = text(update, "sessionUpdate");
  if (!kind) return out;
  const std::string& k = *kind;
  auto call_id = [&] {
    auto* id = text(update, "toolCallId");
    return id ? *id : std::string();
  };
  if (k == "plan") {
    out.emplace_back(AgentEvent::Plan{copy_or_null(update, "entries")});
  } else if (k == "tool_call") {
    std::string id = call_id();
    if (st.seen_tool_calls.count(id)) {
      // The repeat of a call first announced without its input brings it.
      auto held = st.held_starts.find(id);
      if (held == st.held_starts.end()) return out;
      json input = has_input(update) ? update["rawInput"] : held->second.fallback_input;
      auto* title = text(update, "title");
      out.emplace_back(AgentEvent::ToolStart{id, title ? *title : held->second.name, std::move(input)});
      st.held_starts.erase(held);
      return out;
    }
    st.seen_tool_calls.insert(id);
    flush_held(st, out);
    if (st.text_emitted) {
      st.text_emitted = false;
      out.emplace_back(AgentEvent::TextDelta{"\n\n", std::nullopt});
    }
    std::string name;
    if (auto* t = text(update, "title")) name = *t;
    else if (auto* kd = text(update, "kind")) name = *kd;
    else name = "tool";
    json fallback = {{"kind", copy_or_null(update, "kind")}, {"locations", copy_or_null(update, "locations")}};
    if (empty_input(update)) {
      st.held_starts[id] = HeldToolStart{std::move(name), std::move(fallback)};
      return out;
    }
    auto* raw = member(update, "rawInput");
    out.emplace_back(AgentEvent::ToolStart{id, std::move(name), raw ? *raw : std::move(fallback)});
  } else if (k == "tool_call_update") {
    std::string id = call_id();
    if (auto held = st.held_starts.find(id); held != st.held_starts.end()) {
      json input = has_input(update) ? update["rawInput"] : held->second.fallback_input;
      out.emplace_back(AgentEvent::ToolStart{id, std::move(held->second.name), std::move(input)});
      st.held_starts.erase(held);
    }
    auto* status = text(update, "status");
    if (!status || (*status != "completed" && *status != "failed")) return out;
    if (!st.seen_tool_calls.count(id)) {
      st.seen_tool_calls.insert(id);
      auto* t = text(update, "title");
      out.emplace_back(AgentEvent::ToolStart{id, t ? *t : std::string("tool"), copy_or_null(update, "rawInput")});
    }
    ToolOutput o = tool_output(copy_or_null(update, "content"), st.tool_output_limit);
    if (o.text.empty() && o.images.empty()) o = tool_output(copy_or_null(update, "rawOutput"), st.tool_output_limit);
    out.emplace_back(AgentEvent::ToolEnd{id, *status == "completed", std::move(o.text), std::move(o.images)});
  } else if (k == "usage_update") {
    st.last_usage = update;
  } else if (k == "agent_thought_chunk") {
    out.emplace_back(AgentEvent::Reasoning{content_text(copy_or_null(update, "content"))});
  } else if (k == "agent_message_chunk") {
    message_chunk(content_text(copy_or_null(update, "content")), st, out);
  }
  return out;
}

std::optional<std::vector<DriverMsg>> map_chunk_text(std::string_view text, State& st) {
  if (text.find("_chunk\"") == std::string_view::npos) return std::nullopt;
  auto r = base::json::read_text<ChunkLine>(text);
  if (!r || r->id || r->method != "session/update" || !r->params || !r->params->update) return std::nullopt;
  auto& u = *r->params->update;
  bool message = u.sessionUpdate == "agent_message_chunk";
  if (!message && u.sessionUpdate != "agent_thought_chunk") return std::nullopt;
  // Content other than an object with its text (a list, nested content) goes the general way.
  if (!u.content || !u.content->text) return std::nullopt;
  std::vector<DriverMsg> out;
  if (!st.ready) return out;
  std::string t = std::move(*u.content->text);
  if (message) message_chunk(std::move(t), st, out);
  else out.emplace_back(AgentEvent::Reasoning{std::move(t)});
  return out;
}

std::vector<DriverMsg> release_held(State& st) {
  std::vector<DriverMsg> out;
  for (auto& [id, h] : st.held_starts) out.emplace_back(AgentEvent::ToolStart{id, std::move(h.name), std::move(h.fallback_input)});
  st.held_starts.clear();
  return out;
}

std::vector<std::string> decision_words(const json& options) {
  std::vector<std::string> out;
  if (option_of_kind(options, "allow_once")) out.push_back("allow");
  if (option_of_kind(options, "allow_always")) out.push_back("allow_session");
  if (option_of_kind(options, "reject_once") || option_of_kind(options, "reject_always")) out.push_back("deny");
  return out;
}

json cancelled_reply() { return {{"outcome", {{"outcome", "cancelled"}}}}; }

base::Result<json> permission_reply(const json& options, Decision d, bool standing_ok) {
  const json* o = nullptr;
  switch (d) {
    case Decision::Allow:
      o = option_of_kind(options, "allow_once");
      if (!o) {
        o = option_of_kind(options, "allow_always");
        // One consent must not become a standing grant.
        if (o && text(*o, "optionId") && !standing_ok)
          return base::Error("the agent offers only a standing grant (allow_always) for this request: "
                             "approve it for the session or deny it");
      }
      break;
    case Decision::AllowSession:
      o = option_of_kind(options, "allow_always");
      if (!o) o = option_of_kind(options, "allow_once");
      break;
    case Decision::Deny:
      o = option_of_kind(options, "reject_once");
      if (!o) o = option_of_kind(options, "reject_always");
      break;
  }
  return o ? selected(*o) : cancelled_reply();
}

std::optional<DriverMsg::TurnDone> finish_prompt(const base::Result<json>& outcome, std::optional<std::string> held,
                                                 std::optional<json> usage) {
  DriverMsg::TurnDone done;
  if (!outcome) {
    const std::string& text = outcome.error().message();
    if (text.find("process exited") != std::string::npos) return std::nullopt;
    done.outcome = "failed";
    done.error = clean_error(text);
    done.usage = std::move(usage);
    return done;
  }
  const json& r = *outcome;
  auto* sr = text(r, "stopReason");
  std::string reason = sr ? *sr : "end_turn";
  if (reason == "cancelled") {
    done.outcome = "aborted";
    done.usage = std::move(usage);
  } else if (reason == "end_turn") {
    if (!usage) {
      if (auto* u = member(r, "usage")) usage = *u;
    }
    done.usage = std::move(usage);
    if (held) {
      done.outcome = "failed";
      done.error = clean_error(*held);
    } else {
      done.outcome = "completed";
    }
  } else {
    done.outcome = "failed";
    done.error = fmt::format("stopped: {}", reason);
    done.usage = std::move(usage);
  }
  return done;
}

}  // namespace runner::drivers::acp
