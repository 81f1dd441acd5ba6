#include "tavik/machine/access.h"

#include <system_error>

#include "base/home.h"
#include "tavik/brand/brand.h"
#include "tavik/brand/hub_url.h"
#include "tavik/config/home.h"

namespace tavik::machine {

namespace fs = std::filesystem;
using config::Access;

Gate access_gate(const std::vector<config::HubLink>& links, const config::Origin& origin, bool approvals,
                 std::string_view feature) {
  if (origin.is_local()) return Gate::direct();
  std::string word = "ask";
  const std::string url = brand::normalize_url(origin.url);
  for (const auto& l : links) {
    if (l.url == url) {
      word = l.access;
      break;
    }
  }
  Access level = config::parse_access(word).value_or(Access::ReadOnly);
  if (level == Access::Full) return Gate::direct();
  if ((level == Access::Edit || level == Access::Ask) && approvals) return Gate::needs_approval();
  return Gate::refused(fmt::format(
      "{} needs a `full` link, or `ask` / `edit` with approvals: true (this link is `{}`; tavik connect \u2026 --access)",
      feature, word));
}

std::optional<std::string> link_app(const config::Config& cfg, const config::Origin& origin) {
  if (origin.is_local()) return std::nullopt;
  const config::HubLink* link = cfg.hub_for(origin.url);
  if (!link) return std::nullopt;
  return link->app_name;
}

namespace {

// Whether `path` is `base` or lies below it, component by component.
bool starts_with_path(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The canonical form of `path` as far as it exists, with the missing tail
// appended; nothing when no ancestor resolves.
std::optional<fs::path> canonical_prefix(fs::path path) {
  std::vector<fs::path> tail;
  for (;;) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (!ec) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) c /= *it;
      return c;
    }
    fs::path name = path.filename();
    fs::path parent = path.parent_path();
    if (name.empty() || parent.empty() || parent == path) return std::nullopt;
    tail.push_back(name);
    path = parent;
  }
}

}  // namespace

base::Result<void> check_hub_path(const config::Origin& origin, const fs::path& path, std::string_view operation) {
  if (origin.is_local()) return base::ok();
  auto refuse = [&] {
    return base::make_error("`{}`: not shared with hubs (tavik's own files, or a path with `..`)", operation);
  };
  for (const auto& part : path)
    if (part == "..") return refuse();
  // Processes' environments, memory and open files: the daemon's secrets one path away.
  const fs::path lexical = path.lexically_normal();
  for (const char* secret : {"/proc", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"})
    if (starts_with_path(lexical, secret)) return refuse();
  std::vector<fs::path> roots = {config::home()};
  const auto& b = brand::get();
  if (b.home) roots.push_back(*b.home);
  roots.insert(roots.end(), b.private_dirs.begin(), b.private_dirs.end());
  auto c = canonical_prefix(path);
  if (c && starts_with_path(*c, "/proc")) return refuse();
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path root_c = fs::canonical(root, ec);
    if (ec) {
      if (starts_with_path(lexical, root.lexically_normal())) return refuse();
      continue;
    }
    if (c && starts_with_path(*c, root_c)) return refuse();
  }
  return base::ok();
}

base::Result<fs::path> resolve(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return base::Error("invalid path");
  if (path.starts_with("~/")) {
    auto home = base::user_home();
    if (!home) return base::Error("no home directory");
    if (path.size() == 2) return *home;
    return *home / fs::path(std::string(path.substr(2)));
  }
  fs::path p{std::string(path)};
  if (!p.is_absolute()) return base::make_error("path must be absolute or start with ~/: {}", path);
  return p;
}

}  // namespace tavik::machine
