#include "runner/machine/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/home.h"
#include "base/process/running_program.h"
#include "runner/config/home.h"
#include "runner/agents/shellenv.h"
#include "runner/machine/command_frame.h"
#include "runner/machine/protected_places.h"

namespace runner::machine::sandbox {

namespace fs = std::filesystem;

namespace {

// Room enough for an agent's scratch files, not for filling the memory the person shares.
constexpr std::uint64_t kAgentTmpBytes = 64ull << 20;

// Repositories below a confined agent's folder kept read-only, one mount each.
constexpr std::size_t kMostKeptRepositories = 4096;

constexpr const char* kPlainVars[] = {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
                                      "TERM", "TZ", "SHELL"};

std::optional<std::string> bwrap_path() {
  for (const char* p : {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

// The namespaces every confined run asks for; the probe asks for the same.
// Started by root, bubblewrap would leave the command nearly every
// capability; it gets none, whoever starts it. Nothing in it is writable:
// the minimal /dev is a memory-backed folder as large as the machine's
// memory unless made read-only (its device nodes still work).
std::vector<std::string> frame() {
  return {"--die-with-parent", "--new-session", "--unshare-all", "--cap-drop", "ALL",   "--ro-bind", "/", "/",
          "--dev",             "/dev",          "--remount-ro",  "/dev",       "--proc", "/proc"};
}

// What a confined agent may write besides its own folders: its folder, or
// where the folder holds the home, the home's plain (not hidden) entries.
std::vector<fs::path> writable_room(const AgentRoom& room) {
  if (!room.write_cwd) return {};
  const fs::path cwd = places::canonical_prefix(room.cwd).value_or(room.cwd);
  auto home = base::user_home();
  const fs::path real_home = home ? places::canonical_prefix(*home).value_or(*home) : fs::path();
  if (real_home.empty() || !places::within(real_home, cwd)) return {cwd};
  std::vector<fs::path> out;
  for (const std::string& name : base::files::list_directory(real_home).value_or(std::vector<std::string>())) {
    const fs::path p = real_home / name;
    if (name.empty() || name[0] == '.' || base::files::file_type(p, false) == base::files::FileType::symlink) continue;
    out.push_back(p);
  }
  return out;
}

// The stand-ins `hold_room` made, and how many leases hold each.
struct StandIns {
  std::mutex m;
  std::map<fs::path, int> held;
};
StandIns& stand_ins() {
  static StandIns s;
  return s;
}

// The entries that configure git or an agent in each folder the agent writes.
std::vector<fs::path> config_entries(const std::vector<fs::path>& room_paths) {
  std::vector<fs::path> out;
  for (const auto& dir : room_paths) {
    if (base::files::file_type(dir, false) != base::files::FileType::directory) continue;
    for (const auto& name : places::folder_config_names()) out.push_back(dir / name);
  }
  return out;
}

bool within_any(const fs::path& p, const std::vector<fs::path>& list) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& o) { return places::within(p, o); });
}

bool probe(const std::vector<std::string>& args) {
  auto bwrap = bwrap_path();
  if (!bwrap) return false;
  base::process::Command cmd(*bwrap);
  cmd.args(args);
  cmd.env_clear();
  cmd.stdin_from(base::process::Stdio::kNull).stdout_to(base::process::Stdio::kNull);
  cmd.stderr_to(base::process::Stdio::kNull).kill_on_drop();
  boost::asio::io_context io;
  bool ok = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto child = base::process::spawn(io.get_executor(), cmd);
        if (!child.ok()) co_return;
        auto st = co_await child->wait();
        ok = st.ok() && st->success();
      },
      boost::asio::detached);
  io.run();
  return ok;
}

// The shell a confined agent's commands start with: its own choice where it
// named one, the person's bash or zsh, else bash.
std::string real_shell(const base::process::Command& agent, const std::vector<std::string>& vars) {
  for (const auto& v : vars)
    if (auto s = agent.env_value(v); s && s->starts_with('/')) return *s;
  if (auto s = agent.env_value("SHELL"); s && s->starts_with('/')) {
    const std::string name = fs::path(*s).filename().string();
    if (name.find("bash") != std::string::npos || name.find("zsh") != std::string::npos) return *s;
  }
  return "/bin/bash";
}

// The script that starts the agent's commands in their frame, written once
// for each content under our home: its path, or nothing when it cannot be.
std::optional<fs::path> frame_script(const std::string& shell, const std::vector<fs::path>& hide,
                                     const std::vector<std::string>& unset) {
  // Replaced by an upgrade, the executable's new file is there under its name.
  auto self = base::process::running_program(0);  // 0: this process
  if (!self || self->path.empty()) return std::nullopt;
  const std::string text = command_frame::script(self->path.string(), hide, unset, shell);
  const fs::path dir = places::canonical_prefix(config::home()).value_or(config::home()) / "run" / "command-frame" /
                       fmt::format("{:016x}", std::hash<std::string>{}(text));
  // Named as the shell is: the agent takes only a shell of a name it knows.
  const fs::path file = dir / fs::path(shell).filename();
  if (base::files::read_file(file, text.size() + 1).value_or("") == text) return file;
  if (!base::files::make_dirs(dir) || !base::files::write_atomic(file, text, 0755).ok()) return std::nullopt;
  return file;
}

// The user database with this user's login shell made `shell`: an agent that
// takes the shell from there (codex) starts its commands in their frame too.
// Written beside `shell`; nothing when this user has no entry.
std::optional<fs::path> passwd_with_shell(const fs::path& shell) {
  auto text = base::files::read_file("/etc/passwd", 4u << 20);
  if (!text.ok()) return std::nullopt;
  const std::string uid = std::to_string(::getuid());
  std::string out;
  bool found = false;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t nl = text->find('\n', at);
    std::string line = text->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text->size() : nl + 1;
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      std::size_t colon = line.find(':', from);
      fields.push_back(line.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    if (fields.size() == 7 && fields[2] == uid) {
      fields[6] = shell.string();
      line.clear();
      for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
      found = true;
    }
    out += line + "\n";
  }
  if (!found) return std::nullopt;
  const fs::path file = shell.parent_path() / "passwd";
  if (base::files::read_file(file, out.size() + 1).value_or("") == out) return file;
  if (!base::files::write_atomic(file, out, 0644).ok()) return std::nullopt;
  return file;
}

}  // namespace

bool available() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    auto args = frame();
    args.insert(args.end(), {"--", "/bin/true"});
    ok = probe(args);
  });
  return ok;
}

bool nests() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    auto bwrap = bwrap_path();
    if (!bwrap || !available()) return;
    auto args = frame();
    args.insert(args.end(), {"--", *bwrap, "--ro-bind", "/", "/", "--unshare-user", "--unshare-net", "--", "/bin/true"});
    ok = probe(args);
  });
  return ok;
}

std::vector<fs::path> hidden_paths() {
  std::vector<fs::path> out;
  const auto all = places::Places::current();
  for (const auto& p : all.list()) {
    if (p.kind != places::Kind::Secret) continue;
    if (p.st.st_ino == 0) continue;
    // Inside a folder already hidden, or holding one: the outer one alone.
    if (std::any_of(out.begin(), out.end(), [&](const fs::path& o) { return places::within(p.path, o); })) continue;
    std::erase_if(out, [&](const fs::path& o) { return places::within(o, p.path); });
    out.push_back(p.path);
  }
  return out;
}

std::map<std::string, std::string> plain_environment() {
  std::map<std::string, std::string> env;
  for (const char* k : kPlainVars)
    if (const char* v = std::getenv(k)) env[k] = v;
  if (!env.count("HOME"))
    if (auto h = base::user_home()) env["HOME"] = h->string();
  env["PATH"] = agents::shellenv::path_var();
  return env;
}

base::process::Command confine(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd) {
  base::process::Command cmd(bwrap_path().value_or("bwrap"));
  cmd.args(frame());
  for (const auto& p : hidden_paths()) {
    if (base::files::is_dir(p)) {
      // Read-only too: a writable tmpfs would let a command fill the memory
      // the person shares, however read-only the rest of the tree is.
      cmd.args({"--tmpfs", p.string(), "--remount-ro", p.string()});
    } else {
      cmd.args({"--ro-bind", "/dev/null", p.string()});
    }
  }
  cmd.args({"--chdir", cwd, "--", program});
  cmd.args(args);
  cmd.env_clear();
  for (const auto& [k, v] : plain_environment()) cmd.env(k, v);
  return cmd;
}

std::shared_ptr<const void> hold_room(const AgentRoom& room) {
  struct Lease {
    std::vector<fs::path> made;
    ~Lease() {
      auto& s = stand_ins();
      std::lock_guard lk(s.m);
      for (const auto& p : made) {
        auto it = s.held.find(p);
        if (it == s.held.end() || --it->second > 0) continue;
        s.held.erase(it);
        base::files::current_env().rmdir(p.c_str());  // only while still empty: what the person put there stays
      }
    }
  };
  auto lease = std::make_shared<Lease>();
  auto& s = stand_ins();
  std::lock_guard lk(s.m);
  for (const auto& p : config_entries(writable_room(room))) {
    if (auto it = s.held.find(p); it != s.held.end()) {
      ++it->second;
      lease->made.push_back(p);
      continue;
    }
    auto& env = base::files::current_env();
    struct stat st {};
    if (env.stat(p.c_str(), &st, false) == 0 || errno != ENOENT) continue;
    if (env.mkdir(p.c_str(), 0700) != 0) continue;
    s.held.emplace(p, 1);
    lease->made.push_back(p);
  }
  return lease;
}

}  // namespace runner::machine::sandbox

namespace runner::machine::sandbox {

std::shared_ptr<RoomWatch> watch_room(const AgentRoom& room) {
  if (!room.write_cwd) return nullptr;
  const fs::path aside = places::canonical_prefix(config::home()).value_or(config::home()) / "set-aside";
  return std::make_shared<RoomWatch>(writable_room(room), aside);
}

base::process::Command confine_agent(const base::process::Command& agent, const agents::AgentNeeds& needs,
                                     const AgentRoom& room, const RoomWatch* watch) {
  if (watch && watch->problem()) throw std::runtime_error(*watch->problem());
  if (watch && watch->existing().size() > kMostKeptRepositories)
    throw std::runtime_error(fmt::format("the session's folder holds more than {} git repositories, more than the "
                                         "sandbox keeps read-only; a hub's agent below `full` works in a smaller folder",
                                         kMostKeptRepositories));
  base::process::Command cmd(bwrap_path().value_or("bwrap"));
  cmd.args(frame());
  // Its model is behind the network.
  cmd.args({"--share-net"});
  std::vector<fs::path> own;
  for (const auto& p : needs.own) {
    if (base::files::path_exists(p)) own.push_back(places::canonical_prefix(p).value_or(p));
  }
  const fs::path cwd = places::canonical_prefix(room.cwd).value_or(room.cwd);
  const std::vector<fs::path> room_paths = writable_room(room);
  for (const auto& p : room_paths) cmd.args({"--bind", p.string(), p.string()});
  // Hidden, unless the agent's own: its login and conversations are what it works with.
  std::vector<fs::path> hidden_dirs, hidden;
  for (const auto& p : hidden_paths()) {
    if (within_any(p, own)) continue;
    hidden.push_back(p);
    if (base::files::is_dir(p)) {
      cmd.args({"--tmpfs", p.string()});
      hidden_dirs.push_back(p);
    } else {
      cmd.args({"--ro-bind", "/dev/null", p.string()});
    }
  }
  // Inside what it may write, what runs at the next login stays as it is: the
  // listed places, and what the list finds by name at the top of each folder.
  const auto all = places::Places::current();
  std::vector<fs::path> kept;
  auto keep = [&](const fs::path& p) {
    if (!within_any(p, room_paths) || within_any(p, own) || within_any(p, hidden) || within_any(p, kept)) return;
    kept.push_back(p);
    cmd.args({"--ro-bind-try", p.string(), p.string()});
  };
  for (const auto& p : all.list())
    if (p.kind == places::Kind::LoginTime && p.st.st_ino != 0) keep(p.path);
  // What configures git or an agent there is neither made nor changed:
  // `hold_room` made the missing ones exist for this.
  for (const auto& p : config_entries(room_paths))
    if (base::files::file_type(p, false) != base::files::FileType::none) keep(p);
  // And every repository deeper in: what git runs from there is the person's.
  if (watch)
    for (const auto& p : watch->existing()) keep(p);
  for (const auto& dir : room_paths) {
    for (const fs::path& p : {dir / ".git" / "config", dir / ".git" / "hooks"})
      if (base::files::path_exists(p) && all.of_path(p).kind == places::Kind::LoginTime) keep(p);
    for (const std::string& name : base::files::list_directory(dir).value_or(std::vector<std::string>()))
      if (all.of_path(dir / name).kind == places::Kind::LoginTime) keep(dir / name);
  }
  // Its temporary files go to a small room of its own, inside our hidden home.
  const fs::path tmp = places::canonical_prefix(config::home()).value_or(config::home()) / "run" / "agent-tmp";
  cmd.args({"--size", std::to_string(kAgentTmpBytes), "--tmpfs", tmp.string()});
  for (const auto& p : own) cmd.args({"--bind", p.string(), p.string()});
  for (const auto& s : needs.settings) {
    const fs::path p = places::canonical_prefix(s).value_or(s);
    if (within_any(p, own) && base::files::path_exists(p)) cmd.args({"--ro-bind", p.string(), p.string()});
  }
  std::optional<std::string> shell;
  if (!needs.shell_vars.empty()) {
    // Its commands reach neither its credentials nor its variables.
    std::vector<fs::path> hide;
    for (const auto& p : needs.credentials) hide.push_back(places::canonical_prefix(p).value_or(p));
    for (const auto& p : all.list())
      if (p.kind == places::Kind::Secret && within_any(p.path, own) && !S_ISDIR(p.st.st_mode)) hide.push_back(p.path);
    std::vector<std::string> unset;
    for (const auto& name : needs.env)
      if (name != "PATH" && std::find(std::begin(kPlainVars), std::end(kPlainVars), name) == std::end(kPlainVars))
        unset.push_back(name);
    auto script = frame_script(real_shell(agent, needs.shell_vars), hide, unset);
    if (!script) throw std::runtime_error("the agent's commands cannot be framed: " + config::home().string());
    cmd.args({"--ro-bind", script->parent_path().string(), script->parent_path().string()});
    if (auto passwd = passwd_with_shell(*script)) cmd.args({"--ro-bind", passwd->string(), "/etc/passwd"});
    shell = script->string();
  }
  for (const auto& p : hidden_dirs) cmd.args({"--remount-ro", p.string()});
  cmd.args({"--chdir", cwd.string(), "--", agent.program()});
  cmd.args(agent.arguments());
  cmd.cwd(cwd.string());
  cmd.env_clear();
  for (const auto& kv : agent.environment()) {
    const auto eq = kv.find('=');
    const std::string name = kv.substr(0, eq);
    const bool plain = name == "PATH" || std::find(std::begin(kPlainVars), std::end(kPlainVars), name) != std::end(kPlainVars);
    if (plain || std::find(needs.env.begin(), needs.env.end(), name) != needs.env.end()) cmd.env(name, kv.substr(eq + 1));
  }
  cmd.env("TMPDIR", tmp.string());
  if (shell)
    for (const auto& v : needs.shell_vars) cmd.env(v, *shell);
  return cmd;
}

}  // namespace runner::machine::sandbox
