#include "platform/services/packages.h"

#include <algorithm>
#include <string_view>

#include "base/files/env.h"
#include "base/split.h"
#include "platform/services/run_tool.h"

namespace platform::services {

namespace fs = std::filesystem;

namespace {

// The names of one file on a merged-/usr system, where /bin is /usr/bin and
// dpkg may list either spelling.
void add_with_aliases(std::vector<std::string>& out, const std::string& path) {
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(path);
  for (std::string_view top : {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"}) {
    if (path.starts_with(top)) add("/usr" + path);
    else if (path.starts_with("/usr") && std::string_view(path).substr(4).starts_with(top)) add(path.substr(4));
  }
}

// dpkg-query's answer; none when it could not run or ran out of time. It exits
// 1 when some name or path is not found and still prints the rest.
std::optional<std::string> query(const fs::path& admindir, std::vector<std::string> args) {
  ToolRun run;
  run.argv = {"dpkg-query"};
  if (!admindir.empty()) run.argv.push_back("--admindir=" + admindir.string());
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.env = {{"LC_ALL", "C"}, {"DPKG_ROOT", std::nullopt}};
  run.timeout = std::chrono::seconds(10);
  // The largest packages list a few hundred thousand files.
  run.max_output = size_t{32} << 20;
  auto r = run_tool(run);
  if (!r || r->timed_out || !r->code || *r->code > 1) return std::nullopt;
  return std::move(r->out);
}

// A path as a dpkg-query search pattern that matches only itself.
std::string exact_pattern(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> dpkg_owner(const fs::path& file, const std::vector<std::string>& names,
                                      const fs::path& admindir) {
  if (!file.is_absolute()) return std::nullopt;
  std::vector<std::string> paths;
  add_with_aliases(paths, file.lexically_normal().string());
  if (auto real = base::files::real_path(file)) add_with_aliases(paths, real->string());
  auto listed = [&](std::string_view p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  if (!names.empty()) {
    for (const auto& name : names) {
      // A name is a package name, never an option or a pattern.
      if (name.empty() || name.front() == '-' || name.find_first_of("*?[]\\/: ") != std::string::npos) continue;
      auto out = query(admindir, {"--listfiles", "--", name});
      if (!out) continue;
      auto lines = base::split(*out, '\n');
      if (std::any_of(lines.begin(), lines.end(), listed)) return name;
    }
    return std::nullopt;
  }
  std::vector<std::string> args{"--search", "--"};
  for (const auto& p : paths) args.push_back(exact_pattern(p));
  auto out = query(admindir, std::move(args));
  if (!out) return std::nullopt;
  // "pkg[:arch][, pkg2…]: /path"; diversions say "diversion by pkg from: /path".
  for (std::string_view line : base::split(*out, '\n')) {
    if (line.starts_with("diversion by ")) continue;
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos || !listed(line.substr(sep + 2))) continue;
    std::string_view pkgs = line.substr(0, sep);
    std::string_view first = pkgs.substr(0, pkgs.find(", "));
    return std::string(first.substr(0, first.find(':')));
  }
  return std::nullopt;
}

}  // namespace platform::services
