#include "runner/machine/access.h"

#include <system_error>
#include <vector>

#include "base/home.h"
#include "runner/brand/brand.h"
#include "runner/brand/hub_url.h"
#include "runner/config/home.h"

namespace runner::machine {

namespace fs = std::filesystem;
using config::Access;

namespace {

base::Result<void> refuse_own(std::string_view operation) {
  return base::make_error("`{}`: not shared with hubs (tavik's own files, or a path with `..`)", operation);
}

base::Result<void> refuse(const places::Match& m, std::string_view operation) {
  if (m.kind != places::Kind::Secret) return base::ok();
  if (m.ours) return refuse_own(operation);
  return base::make_error("`{}`: not shared with hubs (the person's keys, credentials and browser profiles)",
                          operation);
}

}  // namespace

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

base::Result<void> check_hub_path(const config::Origin& origin, const fs::path& path, std::string_view operation) {
  if (origin.is_local()) return base::ok();
  return check_hub_path(origin, path, operation, places::Places::current());
}

base::Result<void> check_hub_path(const config::Origin& origin, const fs::path& path, std::string_view operation,
                                  const places::Places& list) {
  if (origin.is_local()) return base::ok();
  for (const auto& part : path)
    if (part == "..") return refuse_own(operation);
  // Processes' environments, memory and open files: the daemon's secrets one path away.
  const fs::path lexical = path.lexically_normal();
  for (const char* secret : {"/proc", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"})
    if (places::within(lexical, secret)) return refuse_own(operation);
  auto c = places::canonical_prefix(path);
  if (c && places::within(*c, "/proc")) return refuse_own(operation);
  return refuse(list.of_path(path), operation);
}

base::Result<void> check_hub_file(const config::Origin& origin, const struct stat& st, std::string_view operation) {
  if (origin.is_local()) return base::ok();
  return refuse(places::Places::current().of_file(st), operation);
}

base::Result<void> check_hub_write(const config::Config& cfg, const config::Origin& origin, const fs::path& path,
                                   std::string_view operation) {
  if (!login_time_write_held(cfg, origin, path)) return base::ok();
  return base::make_error(
      "`{}`: {} is run or read at the next login or agent start; writing it needs a `full` link, or the `write` tool with "
      "approvals: true",
      operation, path.string());
}

bool login_time_write_held(const config::Config& cfg, const config::Origin& origin, const fs::path& path) {
  if (origin.is_local() || config::link_access(cfg, origin) == Access::Full) return false;
  return places::Places::current().of_path(path).kind == places::Kind::LoginTime;
}

base::Result<void> check_hub_folder(const config::Config& cfg, const config::Origin& origin, const fs::path& path,
                                    std::string_view operation) {
  if (origin.is_local()) return base::ok();
  const auto list = places::Places::current();
  BASE_TRY(check_hub_path(origin, path, operation, list));
  if (config::link_access(cfg, origin) == Access::Full || list.of_path(path).kind != places::Kind::LoginTime)
    return base::ok();
  return base::make_error("`{}`: {} is run or read at the next login or agent start: a hub's session cannot work in it",
                          operation, path.string());
}

std::optional<std::string> confined_tool_refusal(const std::string& tool, const nlohmann::json& input) {
  // The agents' tools that write one file, with the member that names it.
  static const std::pair<const char*, const char*> kWriters[] = {
      {"Write", "file_path"}, {"Edit", "file_path"}, {"MultiEdit", "file_path"}, {"NotebookEdit", "notebook_path"}};
  std::vector<fs::path> paths;
  auto add = [&](const nlohmann::json& o, const char* member) {
    if (o.is_object() && o.contains(member) && o[member].is_string()) paths.emplace_back(o[member].get<std::string>());
  };
  for (const auto& [name, member] : kWriters)
    if (tool == name) add(input, member);
  // codex's patch: the paths of its changes (`{"changes": [{"path"}...]}`).
  if (tool == "edit" && input.is_object() && input.contains("changes") && input["changes"].is_array())
    for (const auto& c : input["changes"]) add(c, "path");
  const auto all = places::Places::current();
  for (const auto& path : paths) {
    if (!path.is_absolute()) continue;
    const auto kind = all.of_path(path).kind;
    if (kind == places::Kind::Secret)
      return fmt::format("`{}` is not shared with hubs: an agent of a hub's session cannot write it", path.string());
    if (kind == places::Kind::LoginTime)
      return fmt::format(
          "`{}` is run or read at the next login or agent start: an agent of a hub's session cannot write it, even "
          "when allowed; only the person can approve such a write (the hub's own `fs.write` there waits for them)",
          path.string());
  }
  return std::nullopt;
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

}  // namespace runner::machine
