/*
 * Gives agents a home of their own under the daemon's `agents` folder, apart from the user's,
 * while they keep the user's login. `isolation_style` decides whether and how an agent is
 * separated, `home_for` turns that into a folder, and `env` and `args` produce the variables and
 * arguments that point the agent at it. `env` also creates the folder and sets up its links, so it
 * has to run before an agent that relies on them starts. `home_for_resume` looks for an earlier
 * session's id in that folder. File-system failures while a home is prepared are logged as
 * warnings and do not stop the caller.
 */
#include "runner/agents/isolation.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/home.h"
#include "base/utf8.h"
#include "runner/agents/codex_capabilities.h"
#include "runner/agents/shellenv.h"
#include "runner/config/daemon_log.h"
#include "runner/config/home.h"

namespace runner::agents::isolation {

namespace fs = std::filesystem;

namespace {

void report(const fs::path& home, const std::string& what) {
  config::daemon_log::write("WARN", "agents", "agent home " + home.string() + ": " + what);
}

fs::path user_home() { return base::user_home().value_or(fs::path()); }

fs::path codex_user_home() { return codex::codex_home(); }

// The user's own setting wins over the default folder, so the links in the agent home lead to the
// home the user really works with.
fs::path kiro_user_home() {
  if (auto v = shellenv::var("KIRO_HOME")) return fs::path(*v);
  return user_home() / ".kiro";
}

std::string read_text(const fs::path& p) {
  return base::files::read_file(p).value_or(std::string());
}

void report(const fs::path& home, const base::Error& e) { report(home, e.chain()); }

void make_home(const fs::path& home) {
  if (auto made = base::files::make_dirs(home); !made) report(home, made.error());
}

// What the user's kiro home holds, linked into the agent home, but for its
// sessions and logs, which stay the agent home's own; a name already there stays.
void link_kiro_home(const fs::path& from, const fs::path& home) {
  static const char* skip[] = {"logs", "sessions", "session-index", "session-leases", "session-relationships"};
  for (const auto& name : base::files::list_directory(from).value_or(std::vector<std::string>{})) {
    if (std::find(std::begin(skip), std::end(skip), name) != std::end(skip)) continue;
    auto target = home / name;
    // Looks at the name itself and not at what a link leads to, so a link from an earlier run is
    // kept even if its target is gone. Any error but "not there" also leaves the name alone.
    if (auto there = base::files::file_info(target, false); there || there.error().os_error() != ENOENT) continue;
    if (auto linked = base::files::make_symlink(from / name, target); !linked) {
      // Stops at the first link that fails, so a folder that cannot be written gives one warning
      // and not one for each name.
      report(home, linked.error());
      return;
    }
  }
}

// The codex home's auth.json: a link to the user's own login file, so both see
// the tokens codex refreshes. Whatever stands there is changed only once it
// could be looked at.
void link_codex_login(const fs::path& src, const fs::path& home) {
  const fs::path dst = home / "auth.json";
  auto st = base::files::file_info(dst, false);
  if (st && st->type == base::files::FileType::symlink) {
    auto target = base::files::read_link(dst);
    // The usual case from the second run on: the right link is there and nothing is touched.
    if (target && shellenv::detail::same_path(*target, src)) return;
  }
  if (!st && st.error().os_error() != ENOENT) return report(home, st.error());
  base::Result<void> cleared = base::ok();
  if (st && st->type == base::files::FileType::regular) {
    // A real file here may hold tokens codex refreshed inside the home: keep it aside.
    auto aside = home / fmt::format("auth.json.bak-{}", base::Clock::system()->wall_ms());
    if (base::files::rename_file(dst, aside) != 0) cleared = base::sys_error(errno, "rename {}", dst.string());
  } else if (st) {
    // A link to somewhere else, or anything that is neither link nor regular file, is removed
    // without a copy.
    cleared = base::files::remove_path(dst);
  }
  // Runs only when the old entry is out of the way. After a failed rename the file with its tokens
  // stays in place and the failure is logged.
  if (cleared) cleared = base::files::make_symlink(src, dst);
  if (!cleared) report(home, cleared.error());
}

}  // namespace

namespace detail {

// Reads just enough TOML for one plain value and goes line by line. The line `model_provider =
// "openai" # default` gives openai: the key is what stands before "=", the comment is cut at "#",
// then blanks and quotes are stripped.
std::optional<std::string> toml_top_level_value(std::string_view text, std::string_view key) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    // For the last line `j` is the text's size, so `i` ends up past it and the loop stops; a text
    // without a final newline is still read to its end.
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::utf8::trim(line);
    // The first table header ends the top level. A key of the same name further down belongs to
    // that table and must not be taken.
    if (line.starts_with("[")) return std::nullopt;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::utf8::trim(line.substr(0, eq)) != key) continue;
    std::string_view v = line.substr(eq + 1);
    if (auto hash = v.find('#'); hash != std::string_view::npos) v = v.substr(0, hash);
    v = base::utf8::trim(v);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

bool tree_contains_name(const fs::path& dir, std::string_view id, int depth) {
  if (depth <= 0) return false;
  bool found = false;
  // Folders are gone into, links never, down to `depth` levels counting `dir`'s own entries.
  base::files::walk_tree(dir, false, [&](const fs::path& p, const base::files::FileInfo& info, int level) {
    // A part of the name is enough, as session files may carry more than the id: "abc" is found in
    // "rollout-abc.jsonl". An empty id would match the first entry, so `home_for_resume` turns it
    // away beforehand.
    if (base::utf8::decode_lossy(p.filename().native()).find(id) != std::string::npos) {
      found = true;
      return base::files::Walk::stop;
    }
    return info.type == base::files::FileType::directory && level + 1 < depth ? base::files::Walk::descend
                                                                            : base::files::Walk::skip;
  });
  return found;
}

bool file_contains_text(const fs::path& file, std::string_view id) {
  // Opened without blocking and judged once open: a FIFO put in its place never hangs the search.
  base::files::UniqueFd fd = base::files::open_file(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  auto info = base::files::fd_info(fd.get(), file.string());
  if (!info || info->type != base::files::FileType::regular) return false;
  // Has to come before the loop: `id.size() - 1` would wrap round for an empty id.
  if (id.empty()) return true;
  std::string buf;
  std::vector<char> chunk(65535 + id.size());
  for (;;) {
    ssize_t n = base::files::read_some(fd.get(), chunk.data(), chunk.size());
    // The end of the file and a read error both mean that the id was not found.
    if (n <= 0) return false;
    buf.append(chunk.data(), static_cast<size_t>(n));
    if (buf.find(id) != std::string::npos) return true;
    // Keeps the last `id.size() - 1` bytes so that an id split between two reads is still found.
    // For "abcd" 3 bytes stay: one read ending in "ab" and the next starting with "cd" meet in the
    // buffer. The rest is dropped, so memory stays bounded however large the file is.
    if (buf.size() > id.size() - 1) buf.erase(0, buf.size() - (id.size() - 1));
  }
}

// Resolves links in a path whose last parts may not exist yet. If "/home/u/.gemini" is missing,
// ".gemini" is set aside, "/home/u" is resolved and the name is put back. When no leading part
// resolves, the path comes back unchanged.
fs::path resolve_existing_prefix(const fs::path& p) {
  std::vector<fs::path> tail;
  fs::path cur = p;
  for (;;) {
    if (auto resolved = base::files::real_path(cur)) {
      fs::path c = std::move(resolved).value();
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) c /= *it;
      return c;
    }
    if (!cur.has_filename() || !cur.has_parent_path() || cur.parent_path() == cur) return p;
    tail.push_back(cur.filename());
    cur = cur.parent_path();
  }
}

}  // namespace detail

Style isolation_style(const AgentDef& d) {
  switch (d.protocol) {
    case Protocol::Claude:
    case Protocol::Codex:
      return Style::ConfigDir;
    case Protocol::Acp:
      // These four ids are the ones `env` or `args` knows how to point at another folder; a
      // further id needs its case there too.
      return (d.id == "omp" || d.id == "kiro" || d.id == "opencode" || d.id == "antigravity") ? Style::DataDir
                                                                                              : Style::None;
    case Protocol::Cursor:
      return Style::None;
    case Protocol::Pi:
      return d.id == "pi" ? Style::DataDir : Style::None;
  }
  return Style::None;
}

std::optional<fs::path> home_for(const AgentDef& d) {
  fs::path agents = config::home() / "agents";
  switch (isolation_style(d)) {
    case Style::None:
      return std::nullopt;
    case Style::DataDir:
      return agents / d.id;
    case Style::ConfigDir:
      break;
  }
  // From here on the style is ConfigDir, which means Claude or Codex.
  if (d.protocol == Protocol::Claude) return agents / "claude";
  fs::path h = codex_user_home();
  // Codex is separated only if its login can be shared through the link to auth.json: the file
  // must exist, the credentials store must be "file" or unset, and the provider "openai" or unset.
  // Otherwise there is no home and the agent keeps the user's own.
  if (!base::files::is_file(h / "auth.json")) return std::nullopt;
  std::string toml = read_text(h / "config.toml");
  auto store = detail::toml_top_level_value(toml, "cli_auth_credentials_store");
  auto provider = detail::toml_top_level_value(toml, "model_provider");
  if ((!store || *store == "file") && (!provider || *provider == "openai")) return agents / "codex";
  return std::nullopt;
}

std::optional<fs::path> home_for_resume(const AgentDef& d, std::string_view raw_id) {
  auto home = home_for(d);
  if (!home) return std::nullopt;
  std::string_view id = base::utf8::trim(raw_id);
  // The id is meant to be one plain name, so separators and ".." rule it out before any search.
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::nullopt;
  if (!base::files::is_dir(*home)) return std::nullopt;
  bool found = false;
  // Each agent is searched where it keeps its sessions: by file name in most cases, but for
  // opencode by the text of its database file. If nothing is found the caller gets no home, even
  // though the folder exists.
  if (d.protocol == Protocol::Claude) found = detail::tree_contains_name(*home / "projects", id);
  else if (d.protocol == Protocol::Codex) found = detail::tree_contains_name(*home / "sessions", id);
  else if (d.id == "omp" || d.id == "kiro" || d.id == "pi") found = detail::tree_contains_name(*home / "sessions", id);
  else if (d.id == "opencode") found = detail::file_contains_text(*home / "opencode.db", id);
  else if (d.id == "antigravity") found = detail::tree_contains_name(*home, id);
  return found ? home : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> env(const AgentDef& d, const fs::path& home) {
  // First, because the links below are made inside this folder.
  make_home(home);
  auto style = isolation_style(d);
  if (style == Style::DataDir) {
    if (d.id == "kiro") {
      link_kiro_home(kiro_user_home(), home);
      return {{"KIRO_HOME", home.string()}};
    }
    if (d.id == "opencode") return {{"OPENCODE_DB", (home / "opencode.db").string()}};
    if (d.id == "pi") return {{"PI_CODING_AGENT_SESSION_DIR", (home / "sessions").string()}};
    // omp and antigravity get their folder through `args` instead.
    return {};
  }
  if (style == Style::ConfigDir) {
    if (d.protocol == Protocol::Claude) {
      // Moving the config folder must not move the stored login with it. The secure storage
      // variable therefore keeps the user's own value, or else the user's config folder, and is
      // passed as an empty string if neither is set.
      auto v = shellenv::var("CLAUDE_SECURESTORAGE_CONFIG_DIR");
      if (!v) v = shellenv::var("CLAUDE_CONFIG_DIR");
      return {{"CLAUDE_CONFIG_DIR", home.string()}, {"CLAUDE_SECURESTORAGE_CONFIG_DIR", v.value_or("")}};
    }
    link_codex_login(codex_user_home() / "auth.json", home);
    return {{"CODEX_HOME", home.string()}};
  }
  return {};
}

std::vector<std::string> args(const AgentDef& d, const fs::path& home) {
  if (isolation_style(d) == Style::None) return {};
  if (d.id == "antigravity" && d.protocol == Protocol::Acp) {
    make_home(home);
    // Both ends are resolved because each ".." climbs the real folder tree; counted along a linked
    // path it could end somewhere else.
    auto a = detail::resolve_existing_prefix(user_home() / ".gemini");
    auto b = detail::resolve_existing_prefix(home);
    // Compared part by part and not as text, so "/home/ab" does not seem to lie within "/home/a".
    std::vector<fs::path> ca(a.begin(), a.end()), cb(b.begin(), b.end());
    size_t c = 0;
    while (c < ca.size() && c < cb.size() && ca[c] == cb[c]) ++c;
    if (c == 0) return {};
    fs::path rel;
    // One step up for each part left of the first path, then down the rest of the second. From
    // "/home/u/.gemini" to "/home/u/data/agents/antigravity" the shared parts are "/", "home" and
    // "u", which gives "../data/agents/antigravity".
    for (size_t i = c; i < ca.size(); ++i) rel /= "..";
    for (size_t i = c; i < cb.size(); ++i) rel /= cb[i];
    if (rel.empty()) rel = ".";
    return {"--app-data-dir", rel.string()};
  }
  if (d.id == "omp" && d.protocol == Protocol::Acp) return {"--session-dir", (home / "sessions").string()};
  return {};
}

std::optional<fs::path> probe_home(const AgentDef& d) {
  // A folder beside the agent's home and not inside it, so what a probe leaves there is not found
  // by `home_for_resume`.
  if (isolation_style(d) == Style::DataDir && d.id == "antigravity") return config::home() / "agents" / "antigravity-probe";
  return std::nullopt;
}

}  // namespace runner::agents::isolation
