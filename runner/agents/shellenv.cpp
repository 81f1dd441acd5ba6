#include "runner/agents/shellenv.h"
#include "base/files/read_file.h"
#include "base/home.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "base/clock.h"
#include "base/files/env.h"
#include "runner/agents/latest_version.h"
#include "base/split.h"
#include "base/utf8.h"
#include "base/files/unique_fd.h"
#include "base/process/find_program.h"
#include "base/process/process.h"


namespace runner::agents::shellenv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kForwardPrefixes[] = {
    "ANTHROPIC_", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_", "CODEX_", "GEMINI_", "GOOGLE_", "KIMI_",
    "MOONSHOT_", "XAI_", "GROK_", "OPENROUTER_", "CURSOR_", "KIRO_", "HTTP_PROXY", "HTTPS_PROXY",
    "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy"};

constexpr const char* kHomeToolDirs[] = {
    ".local/bin", ".claude/local", ".local/share/pnpm", ".local/share/mise/shims", ".asdf/shims",
    ".volta/bin", ".fnm/aliases/default/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin",
    ".opencode/bin", ".kimi-code/bin", ".grok/bin", ".gemini/bin"};

// Process-wide and never freed, so a warm-up thread still capturing at exit finds them intact.
struct Globals {
  std::shared_mutex snapshot_lock;
  std::shared_ptr<const ShellEnv> snapshot;
  std::mutex capture_lock;
  std::shared_mutex extra_lock;
  std::vector<fs::path> extra;
};
Globals& globals() {
  static Globals* g = new Globals();
  return *g;
}

std::optional<std::string> host_env(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

std::vector<fs::path> npm_prefixes(const fs::path& home) {
  std::vector<fs::path> out;
  auto file = base::files::read_file((home / ".npmrc").string());
  if (!file) return out;
  const std::string& text = *file;
  if (!base::utf8::valid(text)) return out;
  for (auto& raw : base::split(text, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::utf8::trim(line);
    if (!line.starts_with("prefix=")) continue;
    std::string v(base::utf8::trim(line.substr(7)));
    for (size_t pos; (pos = v.find("${HOME}")) != std::string::npos;) v.replace(pos, 7, home.string());
    fs::path p = (v.size() >= 2 && v.starts_with("~/")) ? home / v.substr(2) : fs::path(v);
    out.push_back(p / "bin");
  }
  return out;
}

std::vector<fs::path> nvm_bins(const fs::path& home) {
  std::vector<fs::path> out;
  const fs::path versions = home / ".nvm/versions/node";
  for (const auto& name : base::files::list_directory(versions).value_or(std::vector<std::string>{}))
    out.push_back(versions / name / "bin");
  // Newest first, by number: v20 before v18 before v9.
  auto version = [](const fs::path& bin) { return install::parse_version(bin.parent_path().filename().string()); };
  std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) {
    auto va = version(a), vb = version(b);
    if (int c = va && vb ? install::compare_versions(*va, *vb) : 0; c != 0) return c > 0;
    if (va.has_value() != vb.has_value()) return va.has_value();
    return components(a) > components(b);
  });
  return out;
}

// One run of the login shell; the captured variables when the output had the marker and PATH.
std::optional<std::map<std::string, std::string>> attempt(const std::string& shell, const char* flag) {
  // An interactive shell in a terminal's background group would stop itself
  // (and its group) with SIGTTIN/SIGTTOU: a session of its own has no terminal
  // to touch. It ends with the daemon, and gets nothing of the daemon's.
  base::process::Command cmd(shell);
  cmd.args({flag, "printf '%s\\n' '__tavik_env__'; env -0"})
      .stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kPipe)
      .stderr_to(base::process::Stdio::kNull)
      .new_session()
      .die_with_parent();
  auto child = base::process::spawn(cmd);
  if (!child) return std::nullopt;
  base::files::UniqueFd out_fd = child->take_stdout_fd();
  // poll(2) waits in real time, so the shell's deadline is measured on the real clock.
  base::Clock& clock = *base::Clock::system();
  auto start = clock.now();
  std::string out;
  bool exited = false, eof = false;
  char buf[65536];
  // Drain while waiting so a chatty profile can't fill the pipe and stall.
  for (;;) {
    if (!exited) {
      auto st = child->try_wait();
      if (!st || *st) {
        exited = true;
      } else if (clock.now() - start >= std::chrono::seconds(5)) {
        // The whole session: what the profile left running goes too.
        (void)child->signal_group(SIGKILL);
        (void)child->wait_blocking();
        exited = true;
      }
    }
    if (exited) break;
    if (eof) {
      (void)child->wait_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{out_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::read(out_fd.get(), buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      else eof = true;
    }
  }
  // A background process of the shell may hold the pipe open: collect for a short while only.
  auto grace = clock.now() + std::chrono::milliseconds(300);
  while (!eof && clock.now() < grace) {
    pollfd p{out_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(out_fd.get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else eof = true;
  }
  auto vars = detail::parse_env_output(out);
  if (!vars || !vars->count("PATH")) return std::nullopt;
  return vars;
}

}  // namespace

namespace detail {

bool same_path(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

void add_path(std::vector<fs::path>& list, const fs::path& p) {
  // Relative entries and entries holding ":" would break or hijack the joined PATH: leave them out.
  if (p.empty() || !p.is_absolute() || p.native().find(':') != std::string::npos) return;
  for (const auto& e : list) {
    if (same_path(e, p)) return;
  }
  list.push_back(p);
}

std::optional<std::map<std::string, std::string>> parse_env_output(std::string_view bytes) {
  std::string text = base::utf8::decode_lossy(bytes);
  auto pos = text.find(kMarker);
  if (pos == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(pos + kMarker.size());
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  std::map<std::string, std::string> vars;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\0', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view piece = rest.substr(i, j - i);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) vars[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    i = j + 1;
  }
  return vars;
}

std::vector<fs::path> tool_dirs(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (home) {
    for (const char* d : kHomeToolDirs) out.push_back(*home / d);
    for (auto& p : npm_prefixes(*home)) out.push_back(std::move(p));
    for (auto& p : nvm_bins(*home)) out.push_back(std::move(p));
  }
  for (const char* d : {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) out.emplace_back(d);
  return out;
}

ShellEnv build(std::map<std::string, std::string> captured, std::optional<std::string> host_path,
               std::optional<fs::path> home) {
  ShellEnv env;
  if (auto it = captured.find("PATH"); it != captured.end()) {
    for (auto& e : base::split(it->second, ':')) add_path(env.path, e);
  }
  if (host_path) {
    for (auto& e : base::split(*host_path, ':')) add_path(env.path, e);
  }
  for (auto& d : tool_dirs(home)) add_path(env.path, d);
  for (const auto& [name, value] : captured) {
    bool match = std::any_of(std::begin(kForwardPrefixes), std::end(kForwardPrefixes),
                             [&](const char* p) { return name.starts_with(p); });
    if (match && !::getenv(name.c_str())) env.forwarded[name] = value;
  }
  env.captured = std::move(captured);
  return env;
}

void set_current(std::shared_ptr<const ShellEnv> env) {
  std::unique_lock lk(globals().snapshot_lock);
  globals().snapshot = std::move(env);
}

}  // namespace detail

ShellEnv capture() {
  std::map<std::string, std::string> captured;
  if (!::getenv("TAVIK_NO_LOGIN_SHELL")) {
    std::string program = base::user_shell().string();
    auto vars = attempt(program, "-lic");
    if (!vars) vars = attempt(program, "-lc");
    if (vars) captured = std::move(*vars);
  }
  return detail::build(std::move(captured), host_env("PATH"), base::user_home());
}

std::shared_ptr<const ShellEnv> current() {
  {
    std::shared_lock lk(globals().snapshot_lock);
    if (globals().snapshot) return globals().snapshot;
  }
  std::lock_guard cap(globals().capture_lock);
  {
    std::shared_lock lk(globals().snapshot_lock);
    if (globals().snapshot) return globals().snapshot;
  }
  auto snap = std::make_shared<const ShellEnv>(capture());
  std::unique_lock lk(globals().snapshot_lock);
  globals().snapshot = snap;
  return snap;
}

void reload() {
  std::lock_guard cap(globals().capture_lock);
  auto snap = std::make_shared<const ShellEnv>(capture());
  std::unique_lock lk(globals().snapshot_lock);
  globals().snapshot = std::move(snap);
}

void set_extra_paths(const std::vector<std::string>& entries) {
  auto home = base::user_home();
  std::vector<fs::path> out;
  for (const auto& raw : entries) {
    std::string t(base::utf8::trim(raw));
    fs::path p;
    if (t == "~") {
      if (!home) continue;
      p = *home;
    } else if (t.size() >= 2 && t.starts_with("~/") && home) {
      p = *home / t.substr(2);
    } else {
      p = t;
    }
    if (p.is_absolute()) out.push_back(std::move(p));
  }
  std::unique_lock lk(globals().extra_lock);
  globals().extra = std::move(out);
}

std::vector<fs::path> path_entries() {
  std::shared_lock lk(globals().extra_lock);
  std::vector<fs::path> out;
  for (const auto& e : globals().extra) detail::add_path(out, e);
  auto snap = current();
  for (const auto& e : snap->path) detail::add_path(out, e);
  return out;
}

std::string path_var() {
  std::string out;
  for (const auto& e : path_entries()) {
    if (!out.empty()) out += ':';
    out += e.native();
  }
  return out;
}

std::optional<std::string> var(const std::string& name) {
  if (auto v = host_env(name); v && !v->empty() && base::utf8::valid(*v)) return v;
  auto snap = current();
  if (auto it = snap->forwarded.find(name); it != snap->forwarded.end() && !it->second.empty())
    return it->second;
  return std::nullopt;
}

bool has_var(const std::string& name) {
  if (::getenv(name.c_str())) return true;
  return current()->forwarded.count(name) != 0;
}

std::optional<std::string> shell_var(const std::string& name) {
  if (auto v = host_env(name); v && base::utf8::valid(*v)) return v;
  auto snap = current();
  if (auto it = snap->captured.find(name); it != snap->captured.end()) return it->second;
  return std::nullopt;
}

std::string expand(std::string_view s) {
  auto name_ok = [](std::string_view n) {
    if (n.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(n[0])) return false;
    return std::all_of(n.begin(), n.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (s.substr(i + 1, 2) == "${") {
      out += "${";
      i += 3;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '{') {
      auto close = s.find('}', i + 2);
      if (close != std::string_view::npos) {
        auto name = s.substr(i + 2, close - i - 2);
        if (name_ok(name)) {
          if (auto v = shell_var(std::string(name))) out += *v;
          i = close + 1;
          continue;
        }
      }
    }
    out += '$';
    ++i;
  }
  return out;
}

void apply(base::process::Command& cmd) {
  cmd.env("PATH", path_var());
  for (const auto& [k, v] : current()->forwarded) cmd.env(k, v);
}

bool is_executable(const fs::path& path) { return base::process::can_run(path); }

std::optional<fs::path> which(std::string_view name) { return base::process::find_program(name, path_entries()); }

}  // namespace runner::agents::shellenv
