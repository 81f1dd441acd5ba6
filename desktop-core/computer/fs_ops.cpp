#include "desktop-core/computer/fs_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/async/blocking.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/files/unique_fd.h"
#include "base/home.h"
#include "base/json/json.h"
#include "base/utf8.h"
#include "runner/client/client.h"
#include "runner/machine/access.h"
#include "runner/machine/protected_places.h"

namespace desktop_core::computer {

namespace fs = std::filesystem;
namespace places = runner::machine::places;
using boost::asio::awaitable;
using json = nlohmann::json;

namespace {

constexpr std::string_view kDenied = "access to this protected system/credential path is denied";
constexpr std::uint64_t kMaxDepth = 4, kMaxEntries = 1000, kMaxMatches = 500;
constexpr std::uint64_t kMaxExamined = 4000, kSearchLevels = 7;
constexpr std::uintmax_t kMaxSearchBytes = 2u << 20;
constexpr std::size_t kMatchChars = 240;
constexpr std::array<std::string_view, 8> kSkippedDirs = {".git",  "dist",   ".next",       "build",
                                                          ".venv", "target", "__pycache__", "node_modules"};
using Identity = std::pair<dev_t, ino_t>;

base::files::Env& env() { return base::files::current_env(); }

fs::path canonical_or_self(const fs::path& p) {
  auto c = base::files::real_path(p);
  return c.ok() ? *c : p;
}

// Canonical as far as the path exists, the missing rest appended unchanged.
fs::path resolve_existing(const fs::path& p) {
  std::vector<fs::path> rest;
  fs::path cur = p;
  while (true) {
    if (auto c = base::files::real_path(cur); c.ok()) {
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) *c /= *it;
      return *c;
    }
    if (!cur.has_relative_path() || cur == cur.parent_path()) return p;
    rest.push_back(cur.filename());
    cur = cur.parent_path();
  }
}

bool starts_with_components(const fs::path& p, const fs::path& prefix) {
  auto a = p.begin(), b = prefix.begin();
  for (; b != prefix.end(); ++a, ++b) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// The desktop's own data and vault folders, beside the host's list.
std::vector<fs::path> extra_dirs(const PathRules& rules) {
  std::vector<fs::path> out;
  for (const auto& e : rules.extra) out.push_back(canonical_or_self(e));
  return out;
}

// The places a call the server queued never reaches: the host's one list
// (the person's keys, credentials, keyrings, browser profiles, shell history,
// our own homes, /proc), by spelling and by what a file is, and the desktop's
// own folders.
struct Guard {
  places::Places list = places::Places::current();
  std::set<Identity> extra;

  explicit Guard(const PathRules& rules) {
    for (const auto& d : extra_dirs(rules)) {
      struct stat st {};
      if (env().stat(d.c_str(), &st, true) == 0) extra.emplace(st.st_dev, st.st_ino);
    }
  }
  bool covers(const struct stat& st) const {
    return list.of_file(st).kind == places::Kind::Secret || extra.count({st.st_dev, st.st_ino}) != 0;
  }
};

bool protected_resolved(const fs::path& resolved, const PathRules& rules, const places::Places& list) {
  if (!runner::machine::check_hub_path(server_queued(), resolved, "read", list)) return true;
  for (const auto& d : extra_dirs(rules))
    if (starts_with_components(resolved, d)) return true;
  return false;
}

std::string lossy(const fs::path& p) { return base::utf8::decode_lossy(p.native()); }

ToolError denied() { return ToolError{"path_denied", std::string(kDenied)}; }

// Opens the folder `path` from "/" one component at a time, following no link
// and entering no protected folder. -1 with `err` set on refusal; -1 with
// `err` empty when a component is missing or not a folder.
int open_dir_walk(const fs::path& path, const Guard& prot, std::optional<ToolError>& err) {
  base::files::UniqueFd cur = base::files::open_file("/", O_RDONLY | O_DIRECTORY);
  if (!cur) return -1;
  for (const auto& comp : path.relative_path()) {
    if (comp.empty() || comp == ".") continue;
    struct stat st {};
    if (env().stat_at(cur.get(), comp.c_str(), &st, false) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      err = denied();  // resolved paths hold no links: one was swapped in
      return -1;
    }
    if (prot.covers(st)) {
      err = denied();
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) return -1;
    base::files::UniqueFd next = base::files::open_file_at(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return -1;
    struct stat opened {};
    if (env().fstat(next.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      err = denied();
      return -1;
    }
    cur = std::move(next);
  }
  return cur.release();
}

std::vector<std::string> sorted_names(int dirfd) {
  auto names = base::files::list_directory_fd(dirfd, "folder");
  return names.ok() ? std::move(*names) : std::vector<std::string>();
}

bool entry_protected(const struct stat& st, const fs::path& full, const Guard& prot, const PathRules& rules) {
  if (prot.covers(st)) return true;
  if (S_ISLNK(st.st_mode)) return protected_resolved(resolve_existing(full), rules, prot.list);
  return prot.list.of_path(full).kind == places::Kind::Secret;
}

struct ListWalk {
  const PathRules& rules;
  const Guard& prot;
  std::uint64_t depth, limit;
  json entries = json::array();
  bool truncated = false;

  // False once the walk must stop.
  bool walk(int dirfd, const fs::path& dir, const fs::path& rel, std::uint64_t level) {
    for (const auto& name : sorted_names(dirfd)) {
      if (entries.size() >= limit) {
        truncated = true;
        return false;
      }
      struct stat st {};
      if (env().stat_at(dirfd, name.c_str(), &st, false) != 0) continue;
      if (entry_protected(st, dir / name, prot, rules)) continue;
      std::string type = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "symlink" : "file";
      json e = json::object();
      e["name"] = base::utf8::decode_lossy(name);
      e["path"] = lossy(rel / name);
      e["type"] = type;
      e["size"] = S_ISREG(st.st_mode) ? json(static_cast<std::uint64_t>(st.st_size)) : json(nullptr);
      entries.push_back(std::move(e));
      if (S_ISDIR(st.st_mode) && level < depth) {
        base::files::UniqueFd child = base::files::open_file_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!child) continue;
        struct stat opened {};
        if (env().fstat(child.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) continue;
        if (!walk(child.get(), dir / name, rel / name, level + 1)) return false;
      }
    }
    return true;
  }
};

std::u32string code_points(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) {
    auto cp = base::utf8::decode_at(s, pos);
    out.push_back(cp ? *cp : U'\uFFFD');
    if (!cp) ++pos;
  }
  return out;
}

bool glob(std::u32string_view n, std::u32string_view p) {
  // Iterative wildcard match with one backtrack point.
  size_t i = 0, j = 0, star = std::u32string_view::npos, mark = 0;
  while (i < n.size()) {
    if (j < p.size() && (p[j] == U'?' || p[j] == n[i])) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == U'*') {
      star = j++;
      mark = i;
    } else if (star != std::u32string_view::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == U'*') ++j;
  return j == p.size();
}

std::string first_chars(std::string_view line, size_t n) {
  size_t pos = 0, count = 0;
  while (pos < line.size() && count < n) {
    auto cp = base::utf8::decode_at(line, pos);
    if (!cp) break;
    ++count;
  }
  return std::string(line.substr(0, pos));
}

std::optional<std::string> read_small(int dirfd, const std::string& name, const Guard& prot) {
  base::files::UniqueFd fd = base::files::open_file_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (env().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxSearchBytes)
    return std::nullopt;
  if (prot.covers(st)) return std::nullopt;  // swapped in since the listing
  std::string out;
  if (base::files::read_to_end(fd.get(), out, kMaxSearchBytes + 1) || out.size() > kMaxSearchBytes)
    return std::nullopt;
  return out;
}

std::uint64_t bounded(const json& args, const char* key, std::uint64_t dflt, std::uint64_t max) {
  std::uint64_t v = dflt;
  if (args.is_object()) {
    auto it = args.find(key);
    // Parsed text gives unsigned numbers; a value built in code may be signed.
    if (it != args.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      v = it->get<std::uint64_t>();
  }
  return std::clamp<std::uint64_t>(v, 1, max);
}

std::string text_arg(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::async::BlockingPool& walk_pool() {
  static base::async::BlockingPool pool(4);
  return pool;
}

// Resolved, then walked again without links: what is handed on.
Resolved checked(std::string_view text, const std::optional<PathRules>& rules) {
  auto r = resolve_path(text, rules);
  if (r.error) return r;
  if (auto e = recheck_at_open(*r.path, *rules)) return Resolved{std::nullopt, *e};
  return r;
}

ToolResult from_tool_error(ToolError e) { return ToolResult{std::nullopt, std::move(e)}; }

awaitable<ToolResult> via_dispatch(const CallContext& ctx, std::string method, json params) {
  if (!ctx.dispatch) co_return ToolResult::fail("failed", "machine tools are unavailable");
  auto r = co_await ctx.dispatch(std::move(method), std::move(params));
  if (!r) co_return ToolResult::fail("failed", r.error().message());
  co_return ToolResult::ok(std::move(*r));
}

awaitable<base::Result<runner::client::Client>> connect_daemon(std::uint16_t port, std::string token) {
  co_return co_await runner::client::Client::connect_bearer(port, std::move(token));
}
awaitable<base::Result<json>> send_tools_call(runner::client::Client& c, json params) {
  co_return co_await c.request("tools.call", std::move(params));
}

awaitable<ToolResult> screen_tool(std::string tool, json arguments, const CallContext& ctx) {
  auto text = base::files::read_file(ctx.host_home / "daemon.json", 1u << 20);
  if (!text)
    co_return ToolResult::fail("failed",
                               "Corvane Host is not running; open My Computer settings and enable screen control");
  auto v = base::json::parse_value(*text);
  if (!v) co_return ToolResult::fail("failed", "could not read Corvane Host endpoint");
  std::uint64_t port = 0;
  std::string token;
  if (v->is_object()) {
    auto p = v->find("port");
    if (p != v->end() && p->is_number_unsigned()) port = p->get<std::uint64_t>();
    auto t = v->find("token");
    if (t != v->end() && t->is_string()) token = t->get<std::string>();
  }
  // 1..65535 only: the low bits of a larger number name some other port.
  if (port == 0 || port > 65535 || token.empty()) co_return ToolResult::fail("failed", "Corvane Host is not running");
  json args = arguments.is_object() ? std::move(arguments) : json::object();
  json screen;
  if (auto it = args.find("_screen"); it != args.end()) {
    screen = std::move(*it);
    args.erase("_screen");
  }
  json params = json::object();
  params["name"] = tool;
  params["arguments"] = std::move(args);
  if (screen.is_object()) {
    for (const char* k : {"session", "images", "app_name", "turn"})
      if (auto it = screen.find(k); it != screen.end()) params[k] = *it;
    if (auto it = screen.find("image_upload_url"); it != screen.end() && it->is_string())
      params["image_upload"] = json{{"url", *it}};
  }
  base::SystemClock clock;
  auto connected = co_await base::async::with_timeout(clock, std::chrono::seconds(3),
                                                      connect_daemon(static_cast<std::uint16_t>(port), token));
  if (!connected) co_return ToolResult::fail("failed", "timed out connecting to Corvane Host");
  if (!*connected) co_return ToolResult::fail("failed", "could not reach Corvane Host: " + (*connected).error().message());
  runner::client::Client client = std::move(**connected);
  auto r = co_await base::async::with_timeout(clock, std::chrono::seconds(60), send_tools_call(client, std::move(params)));
  if (!r) co_return ToolResult::fail("failed", "screen tool timed out");
  if (!*r) co_return ToolResult::fail("failed", (*r).error().message());
  co_return ToolResult::ok(std::move(**r));
}

}  // namespace

runner::config::Origin server_queued() { return runner::config::Origin::hub(std::string(kServerQueuedHub), false); }

std::optional<PathRules> default_rules() {
  auto h = base::user_home();
  if (!h) return std::nullopt;
  return PathRules{*h, {}};
}

Resolved resolve_path(std::string_view text, const std::optional<PathRules>& rules) {
  auto invalid = [](std::string m) { return Resolved{std::nullopt, ToolError{"invalid_request", std::move(m)}}; };
  if (!rules) return invalid("cannot determine home directory");
  std::string_view t = base::utf8::trim(text);
  if (t.empty() || t.find('\0') != std::string_view::npos) return invalid("invalid path");
  fs::path p;
  if (t == "~") {
    p = rules->home;
  } else if (t.substr(0, 2) == "~/") {
    p = rules->home / std::string(t.substr(2));
  } else if (t.front() == '/') {
    p = std::string(t);
  } else {
    return invalid("path must be absolute or start with ~/");
  }
  for (const auto& c : p)
    if (c == "..") return invalid("paths containing '..' are not allowed");
  fs::path resolved = resolve_existing(p);
  if (protected_resolved(resolved, *rules, places::Places::current())) return Resolved{std::nullopt, denied()};
  return Resolved{resolved, std::nullopt};
}

bool is_protected(const fs::path& path, const std::optional<PathRules>& rules) {
  if (!rules) return false;
  return protected_resolved(resolve_existing(path), *rules, places::Places::current());
}

std::optional<ToolError> recheck_at_open(const fs::path& path, const PathRules& rules) {
  Guard prot(rules);
  // Walk the folders above the target; the target itself is checked too
  // when it exists (a link put in its place, or a protected folder).
  std::optional<ToolError> err;
  fs::path parent = path.parent_path();
  int fd = open_dir_walk(parent, prot, err);
  if (err) return err;
  if (fd < 0) return std::nullopt;  // missing on the way: the tool reports it
  base::files::UniqueFd dir(fd);
  if (path.has_filename()) {
    struct stat st {};
    if (env().stat_at(dir.get(), path.filename().c_str(), &st, false) == 0) {
      if (S_ISLNK(st.st_mode) || prot.covers(st)) return denied();
    }
  }
  return std::nullopt;
}

ToolResult list_dir(const fs::path& path, std::uint64_t depth, std::uint64_t limit, const PathRules& rules) {
  const auto type = base::files::file_type(path);
  if (type == base::files::FileType::none) return ToolResult::fail("failed", "directory does not exist: " + lossy(path));
  if (type != base::files::FileType::directory) return ToolResult::fail("failed", "not a directory: " + lossy(path));
  Guard prot(rules);
  ListWalk w{rules, prot, depth, limit};
  std::optional<ToolError> err;
  int fd = open_dir_walk(path, w.prot, err);
  if (err) return from_tool_error(*err);
  if (fd < 0) return ToolResult::fail("failed", "directory does not exist: " + lossy(path));
  base::files::UniqueFd root(fd);
  w.walk(root.get(), path, fs::path(), 1);
  return ToolResult::ok(json{{"entries", std::move(w.entries)}, {"truncated", w.truncated}});
}

bool name_matches(std::string_view name, std::string_view pattern) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return name.find(pattern) != std::string_view::npos;
  return glob(code_points(name), code_points(pattern));
}

ToolResult search_files(const fs::path& root, std::optional<std::string> pattern, std::optional<std::string> query,
                        std::uint64_t limit, const PathRules& rules) {
  if (!base::files::path_exists(root)) return ToolResult::fail("failed", "path does not exist: " + lossy(root));
  auto clean = [](std::optional<std::string>& s) {
    if (!s) return;
    std::string t = base::ascii::lower(base::utf8::trim(*s));
    if (t.empty()) s.reset();
    else s = std::move(t);
  };
  clean(pattern);
  clean(query);
  Guard prot(rules);
  std::optional<ToolError> err;
  int fd = open_dir_walk(root, prot, err);
  if (err) return from_tool_error(*err);
  json matches = json::array();
  bool truncated = false;
  std::uint64_t examined = 0;
  struct Frame {
    base::files::UniqueFd fd;
    fs::path path;
    std::uint64_t level;
  };
  std::vector<Frame> stack;
  if (fd >= 0) stack.push_back(Frame{base::files::UniqueFd(fd), root, 0});
  auto full = [&] { return matches.size() >= limit || examined >= kMaxExamined; };
  bool stop = false;
  while (!stack.empty() && !stop) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (full()) {
      truncated = true;
      break;
    }
    for (const auto& name : sorted_names(f.fd.get())) {
      if (full()) {
        truncated = true;
        stop = true;
        break;
      }
      struct stat st {};
      if (env().stat_at(f.fd.get(), name.c_str(), &st, false) != 0) continue;
      fs::path p = f.path / name;
      if (entry_protected(st, p, prot, rules)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (f.level + 1 > kSearchLevels) continue;
        if (std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end()) continue;
        base::files::UniqueFd child = base::files::open_file_at(f.fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        struct stat opened {};
        if (!child || env().fstat(child.get(), &opened) != 0 || opened.st_ino != st.st_ino) continue;
        stack.push_back(Frame{std::move(child), p, f.level + 1});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      ++examined;
      if (pattern && !name_matches(base::ascii::lower(name), *pattern)) continue;
      if (!query) {
        matches.push_back(json{{"path", lossy(p)}});
        continue;
      }
      auto body = read_small(f.fd.get(), name, prot);
      if (!body || body->find('\0') != std::string::npos || !base::utf8::valid(*body)) continue;
      std::string_view rest = *body;
      std::uint64_t line_no = 0;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++line_no;
        if (base::ascii::lower(line).find(*query) == std::string::npos) continue;
        matches.push_back(json{{"line", line_no}, {"path", lossy(p)}, {"text", first_chars(line, kMatchChars)}});
        if (matches.size() >= limit) {
          truncated = true;
          stop = true;
          break;
        }
      }
      if (stop) break;
    }
  }
  return ToolResult::ok(json{{"matches", std::move(matches)}, {"truncated", truncated}});
}

awaitable<ToolResult> run_tool(std::string tool, json arguments, CallContext ctx) {
  if (tool.size() >= 9 && tool.compare(0, 9, "computer_") == 0) {
    if (!ctx.screen_enabled)
      co_return ToolResult::fail("path_denied", "screen control is disabled in My Computer settings");
    co_return co_await screen_tool(std::move(tool), std::move(arguments), ctx);
  }
  if (tool == "list_dir" || tool == "search_files") {
    auto r = checked(text_arg(arguments, "path"), ctx.rules);
    if (r.error) co_return from_tool_error(*r.error);
    fs::path path = *r.path;
    PathRules rules = *ctx.rules;
    std::function<ToolResult()> work;
    if (tool == "list_dir") {
      auto depth = bounded(arguments, "depth", 1, kMaxDepth);
      auto limit = bounded(arguments, "limit", 200, kMaxEntries);
      work = [path, depth, limit, rules] { return list_dir(path, depth, limit, rules); };
    } else {
      auto limit = bounded(arguments, "limit", 100, kMaxMatches);
      auto pattern = opt_text(arguments, "pattern");
      auto query = opt_text(arguments, "query");
      work = [path, pattern, query, limit, rules] { return search_files(path, pattern, query, limit, rules); };
    }
    auto job = [&work] { return work(); };
    try {
      co_return co_await walk_pool().run(job);
    } catch (const std::exception& e) {
      co_return ToolResult::fail("failed", e.what());
    }
  }
  if (tool == "read" || tool == "write" || tool == "edit" || tool == "exec") {
    json args = arguments.is_object() ? std::move(arguments) : json::object();
    json download;
    bool has_download = false;
    if (auto it = args.find("_file_download"); it != args.end()) {
      download = std::move(*it);
      has_download = true;
      args.erase("_file_download");
    }
    args.erase("_screen");
    if (tool == "exec") {
      auto it = args.find("cwd");
      if (it != args.end()) {
        // A folder given in any other form would reach the shell unchecked.
        if (!it->is_string()) co_return ToolResult::fail("invalid_request", "invalid path");
        auto r = checked(it->get<std::string>(), ctx.rules);
        if (r.error) co_return from_tool_error(*r.error);
        *it = lossy(*r.path);
      }
    } else {
      auto r = checked(text_arg(args, "path"), ctx.rules);
      if (r.error) co_return from_tool_error(*r.error);
      args["path"] = lossy(*r.path);
    }
    json params = json::object();
    params["name"] = tool;
    params["arguments"] = std::move(args);
    if (has_download) params["file_download"] = std::move(download);
    std::string method = "tools.call";
    co_return co_await via_dispatch(ctx, std::move(method), std::move(params));
  }
  if (tool == "stat_path") {
    auto r = checked(text_arg(arguments, "path"), ctx.rules);
    if (r.error) co_return from_tool_error(*r.error);
    std::string method = "fs.stat";
    json params = json{{"path", lossy(*r.path)}};
    co_return co_await via_dispatch(ctx, std::move(method), std::move(params));
  }
  co_return ToolResult::fail("invalid_request", fmt::format("unsupported tool `{}`", tool));
}

}  // namespace desktop_core::computer
