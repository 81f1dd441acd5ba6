/*
 * Turns desktop entry files into launchable applications. Text goes through read_fields, which
 * picks the main group's keys and undoes the key-file escapes, and then parse drops what should
 * not be shown and has split_exec cut the Exec value into arguments. application_dirs supplies the
 * folders in precedence order, and both find_entry and installed rely on that order, because the
 * first folder holding an id wins. Nothing is cached: the environment and the files are read
 * afresh on each call.
 */
#include "base/xdg/desktop_entry.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/home.h"
#include "base/process/find_program.h"

namespace base::xdg {

namespace fs = std::filesystem;

namespace {

// Key-file string escapes: \s \n \t \r \\; anything else is kept as written.
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has no partner, so it is copied as it stands.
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
      // Both characters stay, so an Exec quoting escape such as `\$` reaches split_exec intact.
      default: out += '\\'; out += c;
    }
  }
  return out;
}

bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  // An unset PATH is passed as nullopt, which keeps it distinct from one set to an empty string.
  return base::process::find_program(prog, path ? std::optional<std::string_view>(path) : std::nullopt).has_value();
}

// Exact match: `True` or `1` counts as false, as does a missing key.
bool is_true(const std::optional<std::string>& v) { return v && *v == "true"; }

bool absolute(std::string_view v) { return !v.empty() && v.front() == '/'; }

}  // namespace

std::optional<Fields> read_fields(std::string_view text) {
  bool in_main = false, seen_main = false;
  Fields f;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = base::ascii::trim(text.substr(0, nl));
    // The last line may lack a newline; removing `npos + 1` characters would then remove none and
    // loop forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Once the main group was seen, the next header of whatever name ends the read, so an action
      // group's Exec cannot leak in.
      if (seen_main) break;  // one [Desktop Entry] group holds the entry
      in_main = line == "[Desktop Entry]";
      seen_main = in_main;
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::ascii::trim(line.substr(0, eq));
    auto set = [&](std::optional<std::string>& slot) {
      // Trimming comes before unescaping, so a `\s` at either end of the value survives as a real
      // space. Only the first `=` splits the line: `Exec=app --x=1` keeps `--x=1`.
      if (!slot) slot = unescape_value(base::ascii::trim(line.substr(eq + 1)));
    };
    if (key == "Type") set(f.type);
    else if (key == "Name") set(f.name);
    else if (key == "Exec") set(f.exec);
    else if (key == "TryExec") set(f.try_exec);
    else if (key == "Hidden") set(f.hidden);
    else if (key == "NoDisplay") set(f.no_display);
    else if (key == "StartupWMClass") set(f.wm_class);
  }
  if (!seen_main) return std::nullopt;
  return f;
}

base::Result<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> out;
  std::string cur;
  bool has = false;  // a quote or a character makes an argument, a field code alone does not
  auto end_arg = [&] {
    if (has) out.push_back(cur);
    cur.clear();
    has = false;
  };
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    // Tested before the quote state, so field codes work inside quotes too: `"%%x"` gives `%x`.
    if (c == '%') {
      if (i + 1 == exec.size()) return base::Error("Exec ends in a lone `%`");
      char f = exec[++i];
      if (f == '%') {
        cur += '%';
        has = true;
      } else if (std::string_view("fFuUdDnNickvm").find(f) == std::string_view::npos) {
        return base::make_error("Exec has an unknown field code `%{}`", f);
      }
      // A field code stands for what a launcher passes; starting the app passes nothing.
      continue;
    }
    if (quoted) {
      if (c == '"') {
        // Inside quotes a backslash escapes only these four characters; before another one it is
        // kept. Outside quotes it is an ordinary character.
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
      // Makes `""` an empty argument. A quote may also open in mid-word, and closing it does not
      // end the argument, so `--x="a b"` stays one.
      has = true;
    } else {
      cur += c;
      has = true;
    }
  }
  if (quoted) return base::Error("Exec has an unterminated quote");
  end_arg();
  // An Exec starting with `""` has a first argument, but an empty one, which cannot name a
  // program.
  if (out.empty() || out.front().empty()) return base::Error("Exec names no program");
  return out;
}

base::Result<std::optional<Entry>> parse(std::string_view id, std::string_view text) {
  auto f = read_fields(text);
  if (!f || f->type != std::optional<std::string>("Application")) return std::optional<Entry>();
  if (is_true(f->hidden) || is_true(f->no_display) || !f->exec) return std::optional<Entry>();
  // These checks come before split_exec, so a hidden or unavailable entry with a malformed Exec
  // yields none, not an error.
  if (f->try_exec && !on_path(*f->try_exec)) return std::optional<Entry>();
  auto argv = split_exec(*f->exec);
  if (!argv) return base::Error(fmt::format("{}", id), std::move(argv).error());
  Entry e;
  e.id = std::string(id);
  e.name = f->name.value_or(e.id);
  e.argv = std::move(*argv);
  e.wm_class = f->wm_class.value_or("");
  return std::optional<Entry>(std::move(e));
}

std::vector<std::string> application_dirs() {
  std::vector<std::string> data;
  const char* dh = std::getenv("XDG_DATA_HOME");
  std::string data_home;
  // A relative XDG_DATA_HOME falls through to the home folder. With no home either, data_home
  // stays empty and is left out of the list.
  if (dh && absolute(dh)) data_home = dh;
  else if (auto home = base::user_home()) data_home = (*home / ".local/share").string();
  if (!data_home.empty()) data.push_back(data_home);
  const char* dd = std::getenv("XDG_DATA_DIRS");
  // A variable set to an empty string counts as unset.
  bool defaults = !dd || !*dd;
  std::string_view dirs = defaults ? "/usr/local/share:/usr/share" : dd;
  // Breaks only after handling the piece behind the last colon. Empty pieces fail the absolute
  // test, so `/a:rel::/b/` yields `/a` and `/b/`.
  while (true) {
    auto colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    if (absolute(d)) data.emplace_back(d);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // A session sets the variable with flatpak's and snap's folders in it; a
  // program started without it (a bare service, cron) still sees their apps.
  if (defaults) {
    if (!data_home.empty()) data.push_back(data_home + "/flatpak/exports/share");
    data.push_back("/var/lib/flatpak/exports/share");
    data.push_back("/var/lib/snapd/desktop");
  }
  std::vector<std::string> out;
  for (auto& d : data) out.push_back(d + "/applications");
  return out;
}

base::Result<std::string> read_entry(const std::string& path) {
  return base::files::read_stored_file(path, kMaxFileBytes);
}

std::optional<std::string> find_entry(std::string_view id, const std::vector<std::string>& dirs) {
  // The id must be a single path component, or joining it to a folder could lead outside that
  // folder.
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..") return std::nullopt;
  for (const auto& d : dirs) {
    std::string candidate = d + "/" + std::string(id);
    if (base::files::is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<Entry> installed(const std::vector<std::string>& dirs) {
  using base::files::Walk;
  std::vector<Entry> out;
  std::set<std::string> seen;
  // Both counters run across all folders, so the bounds hold for the whole call, not per folder.
  // Once one is reached, the walk of each later folder stops at its first entry.
  std::size_t files = 0, visited = 0;
  for (const auto& dir : dirs) {
    base::files::walk_tree(dir, false, [&](const fs::path& p, const base::files::FileInfo& entry, int depth) {
      if (files >= kMaxFiles || visited >= kMaxVisited) return Walk::stop;
      ++visited;
      // Returned on each path below, so a folder that happens to be named `x.desktop` is still
      // descended into.
      const Walk next = depth >= kMaxDepth ? Walk::skip : Walk::descend;
      if (p.extension() != ".desktop") return next;
      // A linked entry counts as the file it names.
      auto info = entry.type == base::files::FileType::symlink ? base::files::file_info(p)
                                                                 : base::Result<base::files::FileInfo>(entry);
      // Sockets, FIFOs, folders and dangling links drop out here, before anything opens them.
      if (!info || info->type != base::files::FileType::regular) return next;
      ++files;
      // The id: the path below `applications`, with `/` as `-`.
      std::string id = p.lexically_relative(dir).string();
      for (char& c : id)
        if (c == '/') c = '-';
      // The id is claimed before the file is read or parsed, so a hidden, malformed or oversized
      // file in an earlier folder still masks a good one in a later folder.
      if (!seen.insert(id).second) return next;
      auto text = read_entry(p.string());
      if (!text) return next;
      auto e = parse(id, *text);
      // An unusable entry and a malformed one are both skipped quietly; one bad file does not
      // spoil the list.
      if (e && *e) {
        (*e)->path = p.string();
        out.push_back(std::move(**e));
      }
      return next;
    });
  }
  return out;
}

}  // namespace base::xdg
