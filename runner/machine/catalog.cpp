#include "runner/machine/catalog.h"

#include "runner/machine/gate.h"
#include "runner/machine/provider.h"

namespace runner::machine {

using nlohmann::json;

namespace {

struct Builtin {
  const char* name;
  const char* description;
  json properties;
  std::vector<std::string> required;
};

const std::vector<Builtin>& builtins() {
  static const std::vector<Builtin> k = {
      {"read",
       "Read a local UTF-8 file. Paths are absolute or start with ~/. Results are limited to 64 KiB and include "
       "next_offset for continuation.",
       json{{"path", {{"type", "string"}}},
            {"offset", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}},
            {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 10000}, {"default", 2000}}}},
       {"path"}},
      {"write",
       "Create or overwrite a local file with UTF-8 text. Parent directories are created. Paths are absolute or "
       "start with ~/.",
       json{{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}},
       {"path", "content"}},
      {"edit",
       "Replace exactly one occurrence of old_text with new_text in a local UTF-8 file. No write occurs if the "
       "match is missing or ambiguous. Include enough context for a unique match.",
       json{{"path", {{"type", "string"}}},
            {"old_text", {{"type", "string"}, {"minLength", 1}}},
            {"new_text", {{"type", "string"}}}},
       {"path", "old_text", "new_text"}},
      {"exec",
       "Run a local command, or read/cancel a previous execution. Start with argv (no shell) or command (/bin/sh "
       "-c). Use a stable execution_id when retrying start to avoid duplicates. Read incrementally with returned "
       "byte cursors until status=completed and has_more=false. No coding agent is required; commands use "
       "installed programs.",
       json{{"action", {{"type", "string"}, {"enum", {"start", "read", "cancel"}}, {"default", "start"}}},
            {"argv", {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}}},
            {"command", {{"type", "string"}}},
            {"cwd", {{"type", "string"}}},
            {"timeout_ms", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1800000}}},
            {"env", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
            {"stdin", {{"type", "string"}}},
            {"app_name", {{"type", "string"}}},
            {"execution_id", {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}},
            {"stdout_offset", {{"type", "integer"}, {"minimum", 0}}},
            {"stderr_offset", {{"type", "integer"}, {"minimum", 0}}},
            {"limit", {{"type", "integer"}, {"minimum", 4}, {"maximum", 65536}}},
            {"wait_ms", {{"type", "integer"}, {"minimum", 0}, {"maximum", 30000}, {"default", 1000}}}},
       {}},
  };
  return k;
}

}  // namespace

namespace approvals {

std::optional<std::string> offered(const config::Config& cfg, const config::Origin& origin, const std::string& tool,
                                   bool approvals) {
  // A command start that is not read-only: what a typical `exec` call is.
  json probe = tool == "exec" ? json{{"argv", json::array({"false-probe"})}} : json::object();
  Gate g = gate(cfg, origin, tool, probe, approvals);
  switch (g.kind) {
    case Gate::Kind::Direct: return std::string();
    case Gate::Kind::NeedsApproval: return std::string(tool == "exec" ? tools::kExecNote : tools::kFileNote);
    case Gate::Kind::Refused: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace approvals

namespace tools {

json builtin_entry(const std::string& name, const std::string& note) {
  for (const auto& b : builtins()) {
    if (name != b.name) continue;
    return json{{"name", b.name},
                {"description", std::string(b.description) + note},
                {"input_schema",
                 {{"type", "object"},
                  {"properties", b.properties},
                  {"required", b.required},
                  {"additionalProperties", false}}}};
  }
  return json();
}

json list(const config::Config& cfg, const config::Origin& origin, const json& params,
          computer::ComputerTools& computer) {
  bool approvals = false;
  if (params.is_object()) {
    auto a = params.find("approvals");
    approvals = a != params.end() && a->is_boolean() && a->get<bool>();
  }
  json out = json::array();
  for (const auto& b : builtins()) {
    auto note = approvals::offered(cfg, origin, b.name, approvals);
    if (note) out.push_back(builtin_entry(b.name, *note));
  }
  for (auto& e : computer.list(cfg, origin, approvals)) out.push_back(std::move(e));
  for (auto& e : provider::list(cfg, origin, approvals)) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> names(computer::ComputerTools& computer) {
  std::vector<std::string> out;
  for (const auto& b : builtins()) out.emplace_back(b.name);
  if (computer.possible())
    for (const auto& n : computer::tool_names()) out.push_back(n);
  for (auto& n : provider::names()) out.push_back(std::move(n));
  return out;
}

}  // namespace tools

}  // namespace runner::machine
