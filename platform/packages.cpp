/*
 * Finds which package owns a file by looking for its exact path as a line in dpkg's list files.
 * dpkg_owner first expands the file into the spellings a list may use, then walks the directory,
 * filtering by package name before it opens a list. The first list that matches decides the
 * answer, and one that cannot be read counts as no match.
 */
#include "platform/packages.h"

#include <algorithm>

#include "base/files/env.h"
#include "base/files/read_file.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// "pkg.list" or "pkg:arch.list".
std::optional<std::string> list_package(std::string_view list_name) {
  if (!list_name.ends_with(".list")) return std::nullopt;
  list_name.remove_suffix(5);
  // Without a ':' find gives npos and the whole name is kept: "libc6:amd64.list" and "libc6.list"
  // both give "libc6".
  return std::string(list_name.substr(0, list_name.find(':')));
}

bool lists_file(const fs::path& list, const std::vector<std::string>& paths) {
  // The largest packages list a few hundred thousand files.
  auto text = base::files::read_stored_file(list, 32u << 20);
  if (!text) return false;
  std::string_view t = *text;
  while (!t.empty()) {
    size_t nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    // A last line without a newline has still been compared; t then becomes empty and ends the
    // loop.
    t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    if (std::find(paths.begin(), paths.end(), line) != paths.end()) return true;
  }
  return false;
}

// The names of one file on a merged-/usr system, where /bin is /usr/bin and
// dpkg may list either spelling.
void add_with_aliases(std::vector<std::string>& out, const std::string& path) {
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(path);
  for (std::string_view top : {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"}) {
    // "/usr/bin/x" also yields "/bin/x", while "/usr/local/bin/x" yields no alias because
    // "/local/" is not among the tops.
    if (path.starts_with(top)) add("/usr" + path);
    else if (path.starts_with("/usr") && std::string_view(path).substr(4).starts_with(top)) add(path.substr(4));
  }
}

}  // namespace

std::optional<std::string> dpkg_owner(const fs::path& file, const std::vector<std::string>& names,
                                      const fs::path& dpkg_info) {
  if (!file.is_absolute()) return std::nullopt;
  std::vector<std::string> paths;
  add_with_aliases(paths, file.lexically_normal().string());
  // The unresolved spelling stays in paths too, so a symlink that a package itself ships still
  // matches.
  if (auto real = base::files::real_path(file)) add_with_aliases(paths, real->string());
  auto lists = base::files::list_directory(dpkg_info);
  if (!lists) return std::nullopt;
  for (const auto& name : *lists) {
    auto pkg = list_package(name);
    if (!pkg || (!names.empty() && std::find(names.begin(), names.end(), *pkg) == names.end())) continue;
    if (lists_file(dpkg_info / name, paths)) return pkg;
  }
  return std::nullopt;
}

}  // namespace platform
