/*
 * Finds an agent's executable and builds the command that starts it. The command's environment is
 * layered in a fixed order: the login shell's, the PATH additions, removals, the definition's
 * variables, the isolated home's and the session marker. Only then is the result offered to the
 * optional confinement step, together with a list of the paths and variables the agent must keep,
 * which is read from that finished environment. Pipes, process group and lifetime settings go on
 * last. The directory of do-nothing browser openers is the one thing kept between calls.
 */
#include "runner/agents/command.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "runner/agents/isolation.h"
#include "runner/agents/processes.h"
#include "runner/app/app.h"
#include "runner/agents/shellenv.h"
#include "runner/config/home.h"

extern char** environ;

namespace runner::agents {

namespace fs = std::filesystem;

namespace {

// Parses with exceptions off. Unreadable and malformed files both give nullopt, so callers cannot
// tell them apart.
std::optional<nlohmann::json> read_json_file(const fs::path& p) {
  auto file = base::files::read_file(p.string());
  if (!file) return std::nullopt;
  const std::string& text = *file;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Climbs from the program's directory towards the root. The nearest codex-package.json decides: if
// the directory it names does not exist, the search ends there and does not try higher levels.
std::optional<fs::path> package_path_dir(const fs::path& program) {
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    fs::path pkg = dir / "codex-package.json";
    if (base::files::is_file(pkg)) {
      std::string name = "codex-path";
      if (auto v = read_json_file(pkg); v && v->is_object()) {
        auto it = v->find("pathDir");
        if (it != v->end() && it->is_string()) name = it->get<std::string>();
      }
      if (base::files::is_dir(dir / name)) return dir / name;
      return std::nullopt;
    }
    // The root is its own parent, so without this test an absolute path would loop for ever; a
    // relative one ends when the parent becomes empty.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// The names of the variables a codex configuration reads its providers' keys from.
void codex_key_names(const fs::path& home, std::vector<std::string>& out) {
  auto text = base::files::read_file((home / "config.toml").string());
  if (!text) return;
  std::string_view t = *text;
  // A plain text search that moves on by the 7 letters of "env_key". From env_key = "MY_KEY" it
  // takes MY_KEY.
  for (size_t at = t.find("env_key"); at != std::string_view::npos; at = t.find("env_key", at + 7)) {
    // Both quotes must come before the line's end, so a value on a later line is not picked up. On
    // a last line without a newline nl is npos, the largest value, and the comparisons still hold.
    auto q1 = t.find('"', at), nl = t.find('\n', at);
    if (q1 == std::string_view::npos || q1 > nl) continue;
    auto q2 = t.find('"', q1 + 1);
    if (q2 == std::string_view::npos || q2 > nl) continue;
    out.emplace_back(t.substr(q1 + 1, q2 - q1 - 1));
  }
}

// What a confined agent must keep: its configuration folder (and the login
// it links to), its temporary folder, its credentials' variables.
AgentNeeds needs_of(const LaunchSpec& spec, const Command& cmd) {
  AgentNeeds n;
  for (const auto& [k, v] : spec.def.env) n.env.push_back(k);
  // The command's own HOME comes first, because that is the one the agent will see; this process's
  // user home is the fallback.
  const fs::path home = cmd.env_value("HOME").value_or(base::user_home().value_or("/").string());
  // Makes an unset variable and an empty one look the same to the tests below.
  auto var = [&](const char* k) { return cmd.env_value(k).value_or(""); };
  std::vector<const char*> prefixes;
  if (spec.def.protocol == Protocol::Claude) {
    prefixes = {"ANTHROPIC_", "CLAUDE_"};
    if (auto dir = var("CLAUDE_CONFIG_DIR"); !dir.empty()) {
      n.own.emplace_back(dir);
      n.credentials.push_back(fs::path(dir) / ".credentials.json");
    } else {
      n.own.push_back(home / ".claude");
      n.own.push_back(home / ".claude.json");
      n.credentials.push_back(home / ".claude" / ".credentials.json");
    }
    // Only the credentials file is kept from this directory, not the directory itself.
    if (auto login = var("CLAUDE_SECURESTORAGE_CONFIG_DIR"); !login.empty()) {
      n.own.push_back(fs::path(login) / ".credentials.json");
      n.credentials.push_back(n.own.back());
    }
    if (auto tmp = var("CLAUDE_CODE_TMPDIR"); !tmp.empty()) n.own.emplace_back(tmp);
    n.shell_vars.push_back("CLAUDE_CODE_SHELL");
  } else if (spec.def.protocol == Protocol::Codex) {
    prefixes = {"OPENAI_", "CODEX_"};
    fs::path dir = var("CODEX_HOME").empty() ? home / ".codex" : fs::path(var("CODEX_HOME"));
    n.own.push_back(dir);
    for (const char* f : {"config.toml", "AGENTS.md", "AGENTS.override.md", "rules", "prompts", "skills", "hooks.json"})
      n.settings.push_back(dir / f);
    n.shell_vars.push_back("SHELL");
    n.credentials.push_back(dir / "auth.json");
    // A login linked from elsewhere (the isolated home's) is kept where it really is.
    if (base::files::file_type(dir / "auth.json", false) == base::files::FileType::symlink) {
      if (auto real = base::files::real_path(dir / "auth.json")) {
        n.own.push_back(std::move(real).value());
        n.credentials.push_back(n.own.back());
      }
    }
    codex_key_names(dir, n.env);
  }
  // Passes on variables by family, whatever set them. Other protocols leave prefixes empty and add
  // nothing here.
  for (const auto& kv : cmd.environment()) {
    std::string name = kv.substr(0, kv.find('='));
    for (const char* p : prefixes)
      if (name.starts_with(p)) n.env.push_back(name);
  }
  // Runs after all additions, since a path taken from a variable may be relative: CODEX_HOME=codex
  // would give codex/auth.json, which is dropped.
  std::erase_if(n.own, [](const fs::path& p) { return p.empty() || !p.is_absolute(); });
  std::erase_if(n.credentials, [](const fs::path& p) { return p.empty() || !p.is_absolute(); });
  return n;
}

}  // namespace

std::string override_var_name(const std::string& id) {
  std::string up;
  for (char c : id) {
    if (c == '-') up += '_';
    else if (c >= 'a' && c <= 'z') up += static_cast<char>(c - 'a' + 'A');
    else up += c;
  }
  return "TAVIK_" + up + "_BIN";
}

std::optional<fs::path> find_binary(const AgentDef& def) {
  // The override wins over any search and is returned as given, without checking that it exists.
  if (const char* v = ::getenv(override_var_name(def.id).c_str())) return fs::path(v);
  // The names are tried in the definition's order, and the first one found is used.
  for (const auto& bin : def.bins) {
    if (auto p = shellenv::which(bin)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> make_no_browser_dir() {
  static std::once_flag once;
  static std::optional<fs::path> dir;
  std::call_once(once, [] {
    fs::path d = config::home() / "no-browser";
    // Returning normally still completes the once flag, so a failure is remembered and not
    // retried. dir is set only after both scripts are written, so callers get a complete directory
    // or none.
    if (!base::files::make_dirs(d)) return;
    for (const char* name : {"open", "xdg-open"}) {
      fs::path f = d / name;
      if (!base::files::write_atomic(f, "#!/bin/sh\nexit 0\n", 0755).ok()) return;
    }
    dir = d;
  });
  return dir;
}

// The order of the steps is the precedence: a variable set later can replace or bring back one
// that an earlier step set or removed.
Command base_command(const fs::path& program, const LaunchSpec& spec) {
  auto [prog, first] = app::wrap(program.string(), spec.app_name);
  Command cmd(prog);
  cmd.args(first);
  shellenv::apply(cmd);

  std::vector<std::string> extra;
  if (spec.no_browser) {
    if (auto d = make_no_browser_dir()) extra.push_back(d->string());
  }
  if (auto d = package_path_dir(program)) extra.push_back(d->string());
  // PATH has no way to escape a colon, so such a directory would be read as two entries.
  std::erase_if(extra, [](const std::string& e) { return e.find(':') != std::string::npos; });
  if (!extra.empty()) {
    std::string path;
    for (const auto& e : extra) path += (path.empty() ? "" : ":") + e;
    std::string base = shellenv::path_var();
    // An empty base must not leave a trailing colon, which a PATH search takes as the current
    // directory. With /h/no-browser and /p/codex-path before /usr/bin the result is
    // /h/no-browser:/p/codex-path:/usr/bin, so the do-nothing openers are found first.
    if (!base.empty()) path += ":" + base;
    cmd.env("PATH", path);
  }

  // Takes the names from this process's own environment, so that a host itself started inside such
  // a session does not pass these variables on. The OAuth token shares the prefix but is a
  // credential, so it stays unless use_login removes it next.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    if (name == "CLAUDECODE" || name == "CLAUDE_PID" ||
        (name.starts_with("CLAUDE_CODE_") && name != "CLAUDE_CODE_OAUTH_TOKEN"))
      cmd.env_remove(name);
  }
  if (spec.use_login) {
    for (const char* n : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL"})
      cmd.env_remove(n);
  }
  for (const auto& [k, v] : spec.def.env) cmd.env(k, shellenv::expand(v));
  // Set after the definition's variables, so the isolated home has the last word on a name both
  // supply.
  if (spec.agent_home) {
    for (auto& [k, v] : isolation::env(spec.def, *spec.agent_home)) cmd.env(k, v);
  }
  // Inherited by what the agent starts, so what it leaves running after it
  // has gone is known as this session's (end_left_behind).
  if (!spec.session_id.empty()) cmd.env(std::string(kSessionMarker), spec.session_id);
  // No directory given: the host's own.
  if (!spec.cwd.empty()) cmd.cwd(spec.cwd);
  // Must follow every environment change, because needs_of reads the finished values. It may
  // return a different command, so the pipes, process group and session holder are applied to what
  // comes back.
  if (spec.confine) cmd = spec.confine(cmd, needs_of(spec, cmd));
  cmd.stdin_from(Stdio::kPipe).stdout_to(Stdio::kPipe).stderr_to(Stdio::kPipe);
  cmd.new_process_group().kill_on_drop().die_with_parent();
  // What it leaves running stays below a holder that names the session, which
  // nothing the agent's children do (a cleared environment, a new session) changes.
  if (!spec.session_id.empty()) cmd.held_for(spec.session_id);
  return cmd;
}

}  // namespace runner::agents
