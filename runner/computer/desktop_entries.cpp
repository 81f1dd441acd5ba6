#include "runner/computer/desktop_entries.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/process/find_program.h"
#include "base/process/process.h"

namespace runner::computer::entries {

namespace fs = std::filesystem;

namespace {

// Key-file string escapes: \s \n \t \r \\; anything else is kept as written.
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

std::optional<std::string> on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  auto found = base::process::find_program(prog, path ? std::optional<std::string_view>(path) : std::nullopt);
  if (!found) return std::nullopt;
  return found->string();
}

bool is_true(const std::optional<std::string>& v) { return v && *v == "true"; }

}  // namespace

base::Result<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> out;
  std::string cur;
  bool has = false;  // a quote or a character makes an argument, a field code alone does not
  bool dropped = false;
  auto end_arg = [&] {
    if (has) out.push_back(cur);
    cur.clear();
    has = dropped = false;
  };
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '%') {
      if (i + 1 == exec.size()) return base::Error("Exec ends in a lone `%`");
      char f = exec[++i];
      if (f == '%') {
        cur += '%';
        has = true;
      } else if (std::string_view("fFuUdDnNickvm").find(f) != std::string_view::npos) {
        dropped = true;
      } else {
        return base::make_error("Exec has an unknown field code `%{}`", f);
      }
      continue;
    }
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        cur += exec[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      end_arg();
    } else if (c == '"') {
      quoted = true;
      has = true;
    } else {
      cur += c;
      has = true;
    }
  }
  if (quoted) return base::Error("Exec has an unterminated quote");
  end_arg();
  (void)dropped;
  if (out.empty()) return base::Error("Exec names no program");
  return out;
}

base::Result<std::optional<Entry>> parse(std::string_view id, std::string_view text) {
  bool in_main = false, seen_main = false;
  std::optional<std::string> type, name, exec, try_exec, hidden, no_display, wm_class;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = base::ascii::trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (seen_main) break;  // only the first group holds the entry
      in_main = line == "[Desktop Entry]";
      seen_main = in_main;
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::ascii::trim(line.substr(0, eq));
    std::string value = unescape_value(base::ascii::trim(line.substr(eq + 1)));
    auto set = [&](std::optional<std::string>& slot) {
      if (!slot) slot = std::move(value);
    };
    if (key == "Type") set(type);
    else if (key == "Name") set(name);
    else if (key == "Exec") set(exec);
    else if (key == "TryExec") set(try_exec);
    else if (key == "Hidden") set(hidden);
    else if (key == "NoDisplay") set(no_display);
    else if (key == "StartupWMClass") set(wm_class);
  }
  if (!seen_main || type != std::optional<std::string>("Application")) return std::optional<Entry>();
  if (is_true(hidden) || is_true(no_display) || !exec) return std::optional<Entry>();
  if (try_exec && !on_path(*try_exec)) return std::optional<Entry>();
  auto argv = split_exec(*exec);
  if (!argv) return base::Error(fmt::format("{}", id), std::move(argv).error());
  Entry e;
  e.id = std::string(id);
  e.name = name.value_or(e.id);
  e.argv = std::move(*argv);
  e.wm_class = wm_class.value_or("");
  return std::optional<Entry>(std::move(e));
}

std::vector<std::string> application_dirs() {
  std::vector<std::string> out;
  const char* home = std::getenv("HOME");
  const char* dh = std::getenv("XDG_DATA_HOME");
  if (dh && *dh == '/') out.push_back(std::string(dh) + "/applications");
  else if (home && *home) out.push_back(std::string(home) + "/.local/share/applications");
  const char* dd = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = dd && *dd ? dd : "/usr/local/share:/usr/share";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    if (!d.empty() && d.front() == '/') out.push_back(std::string(d) + "/applications");
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<Entry> installed() {
  using base::files::Walk;
  std::vector<Entry> out;
  std::set<std::string> seen;
  std::size_t files = 0, visited = 0;
  for (const auto& dir : application_dirs()) {
    base::files::walk_tree(dir, false, [&](const fs::path& p, const base::files::FileInfo& entry, int depth) {
      if (files >= kMaxFiles || visited >= kMaxVisited) return Walk::stop;
      ++visited;
      const Walk next = depth >= kMaxDepth ? Walk::skip : Walk::descend;
      if (p.extension() != ".desktop") return next;
      // A linked entry counts as the file it names.
      auto info = entry.type == base::files::FileType::symlink ? base::files::file_info(p)
                                                                 : base::Result<base::files::FileInfo>(entry);
      if (!info || info->type != base::files::FileType::regular) return next;
      ++files;
      // The id: the path below `applications`, with `/` as `-`.
      std::string id = p.lexically_relative(dir).string();
      for (char& c : id)
        if (c == '/') c = '-';
      if (!seen.insert(id).second || info->size > kMaxFileBytes) return next;
      auto text = base::files::read_file(p, kMaxFileBytes);
      if (!text) return next;
      auto e = parse(id, *text);
      if (e && *e) out.push_back(std::move(**e));
      return next;
    });
  }
  return out;
}

base::Result<pid_t> launch(const Entry& e) {
  auto prog = on_path(e.argv.front());
  if (!prog) return base::make_error("could not open {}: `{}` is not an executable on PATH", e.id, e.argv.front());
  // The app is the person's: its own group (whose id is its pid, returned), not
  // tied to the helper. The helper's stdin and stdout are its line protocol:
  // never the app's. Reaped in the background should it end first.
  base::process::Command cmd(*prog);
  cmd.arg0(e.argv.front())
      .args(std::vector<std::string>(e.argv.begin() + 1, e.argv.end()))
      .stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .new_process_group();
  auto child = base::process::spawn(cmd);
  if (!child) return base::Error(fmt::format("could not open {}", e.id), base::sys_error(child.error().os_error(), "exec"));
  return child->pid();
}

}  // namespace runner::computer::entries
