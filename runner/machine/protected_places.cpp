#include "runner/machine/protected_places.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <cstdlib>
#include <string>
#include <utility>
#include <system_error>

#include "base/files/env.h"
#include "base/home.h"
#include "runner/agents/shellenv.h"
#include "runner/brand/brand.h"
#include "runner/config/home.h"
#include "runner/machine/git_places.h"

namespace runner::machine::places {

namespace fs = std::filesystem;

namespace {

// Entries looked at when a file with several names is searched for in the
// secret folders; past this it counts as found.
constexpr std::size_t kMaxWalk = 50000;

// Relative to the home: keys, credentials, keyrings and browser profiles.
constexpr const char* kHomeSecrets[] = {
    ".ssh", ".gnupg", ".aws", ".kube", ".netrc", ".git-credentials", ".password-store", ".pki",
    // other tools' tokens
    ".docker/config.json", ".npmrc", ".pypirc", ".cargo/credentials", ".cargo/credentials.toml", ".azure",
    ".vault-token", ".terraform.d/credentials.tfrc.json", ".s3cfg", ".gem/credentials",
    ".local/share/opencode/auth.json",
    // the agents' credentials (Claude's and Codex's below, with their folders)
    ".claude.json", ".pi/agent/auth.json", ".gemini/oauth_creds.json",
    // keyrings and browser profiles outside the configuration folder
    ".local/share/keyrings", ".mozilla", ".thunderbird", "snap/firefox", "snap/chromium",
    ".var/app/org.mozilla.firefox", ".var/app/com.google.Chrome", ".var/app/org.chromium.Chromium",
    // what the person typed into shells and prompts (tokens on command lines), and the display's cookies
    ".bash_history", ".zsh_history", ".histfile", ".sh_history", ".python_history", ".node_repl_history",
    ".psql_history", ".mysql_history", ".sqlite_history", ".rediscli_history", ".local/share/fish/fish_history",
    ".Xauthority", ".ICEauthority",
    // messengers' keys and sessions
    ".local/share/TelegramDesktop"};

// Relative to the configuration folder (~/.config or $XDG_CONFIG_HOME).
constexpr const char* kConfigSecrets[] = {"google-chrome", "google-chrome-beta", "chromium",  "BraveSoftware",
                                          "microsoft-edge", "vivaldi",           "opera",     "gh",
                                          "cursor/auth.json", "git/credentials", "gcloud", "hub", "glab-cli",
                                          "rclone", "op", "github-copilot", "Signal", "Slack", "discord",
                                          "Element"};

// Inside an agent's own folder: its credentials, and what every session,
// another hub's included, said to it and ran through it.
struct AgentFolder {
  const char* var;      // the variable that moves the folder
  const char* in_home;  // where it is otherwise
  std::initializer_list<const char*> secrets;
};
const AgentFolder kAgentFolders[] = {
    {"CLAUDE_CONFIG_DIR", ".claude",
     {".credentials.json", "projects", "history.jsonl", "shell-snapshots", "file-history", "todos"}},
    {"CODEX_HOME", ".codex", {"auth.json", "sessions", "archived_sessions", "history.jsonl"}},
};

// Folders and files of these names configure an agent wherever they are (the
// person's own and a project's): hooks, MCP servers and plugins they name run
// when the agent next starts.
constexpr const char* kAgentConfigFolders[] = {".claude", ".codex", ".gemini", ".cursor", ".pi"};
// The instruction files agents read at start with the person's authority: a
// hub's words there would prompt the person's own agents.
constexpr const char* kAgentConfigFiles[] = {".mcp.json", "CLAUDE.md", "CLAUDE.local.md", "AGENTS.md",
                                             "AGENTS.override.md", "GEMINI.md"};
// Files a program runs wherever it starts: gdb reads the one in its working
// folder, direnv the `.envrc` of the folder it enters, git a work tree's
// `.gitmodules`, an editor the tasks and settings of `.vscode`.
constexpr const char* kNamedLoginFiles[] = {".gdbinit", ".envrc", ".gitmodules"};
constexpr const char* kNamedLoginFolders[] = {".vscode"};

// Relative to the home: what the shells, the X session, sshd and git read.
constexpr const char* kHomeLoginTime[] = {
    ".bashrc",  ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc",   ".zshenv", ".zprofile",
    ".zlogin",  ".zlogout",      ".cshrc",      ".tcshrc",      ".login",   ".kshrc",   ".mkshrc", ".inputrc",
    ".xprofile", ".xsession",    ".xsessionrc", ".xinitrc",     ".pam_environment", ".gitconfig", "bin",
    ".local/bin",
    // what editors and terminal multiplexers run when they next start
    ".vimrc", ".vim", ".gvimrc", ".exrc", ".emacs", ".emacs.el", ".emacs.d", ".tmux.conf", ".screenrc",
    // what programs load when they next start: Python's user site (a line of a
    // `.pth` file there runs), the folders Node looks in, cargo's wrappers
    ".local/lib", ".node_modules", ".node_libraries", ".cargo/config", ".cargo/config.toml",
    // what shells source from elsewhere, build tools run on every build, and editors' extensions
    ".bashrc.d", ".nvm", ".oh-my-zsh", ".pyenv", ".rbenv", ".ipython", ".gradle/init.d", ".gradle/init.gradle",
    ".docker/cli-plugins", ".vscode", ".vscode-oss", ".mailcap", ".xmonad",
    // what bash sources for its completions, and the debugger's commands
    ".bash_completion", ".gdbinit"};

// Relative to the configuration folder: autostart entries, user units, the
// session's environment, fish and git.
constexpr const char* kConfigLoginTime[] = {"autostart", "systemd/user", "environment.d", "plasma-workspace/env",
                                            "fish", "git", "nvim", "emacs", "tmux",
                                            // window managers' autostarts, user manager defaults, prompt and
                                            // folder hooks, editors, the packages pip installs, container hooks
                                            "i3", "sway", "hypr", "openbox", "lxsession", "labwc", "awesome",
                                            "systemd/user.conf", "starship.toml", "direnv", "Code/User",
                                            "VSCodium/User", "pip", "containers",
                                            // which program opening a file runs
                                            "mimeapps.list",
                                            // the debugger's commands, bash's completions
                                            "gdb", "bash_completion"};

// What the system itself runs, loads or reads at its next start: writable
// only by root, but a daemon started by root would otherwise let a hub
// replace a program, a library, a unit, a cron job or a device node.
constexpr const char* kSystemLoginTime[] = {"/etc",  "/usr",     "/boot", "/bin", "/sbin",      "/lib", "/lib32",
                                            "/lib64", "/libx32", "/opt",  "/var/lib", "/var/spool", "/dev", "/sys",
                                            "/run"};

// The system's own secrets, readable by a daemon started by root: password
// hashes, host keys, private TLS keys, Kerberos and Wi-Fi credentials.
constexpr const char* kSystemSecrets[] = {"/etc/shadow",     "/etc/shadow-",    "/etc/gshadow", "/etc/gshadow-",
                                          "/etc/ssh",        "/etc/ssl/private", "/etc/krb5.keytab",
                                          "/etc/NetworkManager/system-connections", "/etc/wpa_supplicant",
                                          "/var/lib/iwd"};

fs::path xdg(const char* var, const fs::path& home, const char* fallback) {
  const char* v = std::getenv(var);
  return v && v[0] == '/' ? fs::path(v) : home / fallback;
}

}  // namespace

bool within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::optional<fs::path> canonical_prefix(fs::path path) {
  std::vector<fs::path> tail;
  for (;;) {
    if (auto real = base::files::real_path(path)) {
      fs::path c = std::move(*real);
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

const std::vector<fs::path>& folder_config_names() {
  static const std::vector<fs::path> names = [] {
    std::vector<fs::path> out = {".git", "HEAD"};
    for (const char* n : kAgentConfigFolders) out.emplace_back(n);
    for (const char* n : kNamedLoginFolders) out.emplace_back(n);
    for (const char* n : kAgentConfigFiles) out.emplace_back(n);
    for (const char* n : kNamedLoginFiles) out.emplace_back(n);
    return out;
  }();
  return names;
}

Places Places::current() {
  Places out;
  out.linked_ = std::make_shared<Linked>();
  auto add = [&](const fs::path& p, Kind kind, bool ours = false) {
    if (p.empty() || !p.is_absolute()) return;
    fs::path c = canonical_prefix(p).value_or(p.lexically_normal());
    if (c == "/") return;
    for (auto& e : out.list_) {
      if (e.path == c) {
        e.kind = std::max(e.kind, kind);
        e.ours = e.ours || ours;
        return;
      }
    }
    Place place{std::move(c), kind, ours};
    if (base::files::current_env().stat(place.path.c_str(), &place.st, true) != 0) place.st = {};
    out.list_.push_back(std::move(place));
  };

  // Our own homes and data, and the runtime folder with the daemon's and the session bus's sockets.
  add(config::home(), Kind::Secret, true);
  const auto& b = brand::get();
  if (b.home) add(*b.home, Kind::Secret, true);
  for (const auto& p : b.private_dirs) add(p, Kind::Secret, true);
  add(fs::path("/run/user") / std::to_string(::getuid()), Kind::Secret, true);
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') add(x, Kind::Secret, true);

  auto home = base::user_home();
  // A home inside one of them (a service account's in /var/lib) stays the person's to share.
  const fs::path real_home = home ? canonical_prefix(*home).value_or(*home) : fs::path();
  for (const char* p : kSystemLoginTime)
    if (real_home.empty() || !within(real_home, canonical_prefix(p).value_or(p))) add(p, Kind::LoginTime);
  for (const char* p : kSystemSecrets) add(p, Kind::Secret);

  if (!home || !home->is_absolute()) return out;
  const fs::path config = xdg("XDG_CONFIG_HOME", *home, ".config");
  const fs::path data = xdg("XDG_DATA_HOME", *home, ".local/share");
  for (const fs::path& cfg : {config, *home / ".config"}) {
    for (const char* p : kConfigSecrets) add(cfg / p, Kind::Secret);
    for (const char* p : kConfigLoginTime) add(cfg / p, Kind::LoginTime);
  }
  for (const char* p : kHomeSecrets) add(*home / p, Kind::Secret);
  add(data / "keyrings", Kind::Secret);
  for (const auto& agent : kAgentFolders) {
    std::vector<fs::path> roots = {*home / agent.in_home};
    // Moved elsewhere, the folder keeps its contents but not its name.
    if (const char* v = std::getenv(agent.var); v && *v == '/') roots.emplace_back(v);
    for (const auto& root : roots) {
      add(root, Kind::LoginTime);
      for (const char* p : agent.secrets) add(root / p, Kind::Secret);
    }
  }

  for (const char* p : kHomeLoginTime) add(*home / p, Kind::LoginTime);
  // What the person's own git configuration includes and takes hooks from.
  for (const fs::path& git : {*home / ".gitconfig", config / "git/config", *home / ".config/git/config"})
    for (const auto& p : git_config_refs(git, *home)) add(p, Kind::LoginTime);
  out.home_ = real_home;
  // The programs that menus and opening a file start, the desktop's extensions,
  // the folders direnv may run, what flatpak apps may reach.
  for (const fs::path& d : {data, *home / ".local/share"})
    for (const char* p : {"applications", "gnome-shell/extensions", "direnv/allow", "flatpak/overrides",
                          "nautilus/scripts", "systemd/user",
                          // the services the session bus starts on demand, bash's completions
                          "dbus-1/services", "bash-completion"})
      add(d / p, Kind::LoginTime);
  // The folders on every agent's PATH: a program put there runs in place of another.
  for (const auto& d : agents::shellenv::detail::tool_dirs(home))
    if (within(d, *home)) add(d, Kind::LoginTime);
  return out;
}

namespace {

// Configuration found by name wherever it is: the agents' folders and files.
bool in_named_config(const fs::path& path) {
  for (auto it = path.begin(); it != path.end(); ++it) {
    auto next = std::next(it);
    for (const char* name : kAgentConfigFolders)
      if (*it == name) return true;
    for (const char* name : kNamedLoginFolders)
      if (*it == name) return true;
    for (const char* name : kAgentConfigFiles)
      if (*it == name && next == path.end()) return true;
    for (const char* name : kNamedLoginFiles)
      if (*it == name && next == path.end()) return true;
  }
  return false;
}

}  // namespace

// Open-ended classes, judged by what a path is: what git reads as a
// repository's configuration, the home's hidden files and folders.
bool Places::login_time_class(const fs::path& path) const {
  if (in_named_config(path) || in_git_folder(path)) return true;
  if (!home_.empty() && within(path, home_) && path != home_) {
    const fs::path first = *path.lexically_relative(home_).begin();
    if (first.string().starts_with('.')) return true;
  }
  for (const auto& p : repository_refs(path, home_))
    if (within(path, canonical_prefix(p).value_or(p))) return true;
  return false;
}

namespace {

void widen(Match& m, const Match& by) {
  if (by.kind > m.kind) m.kind = by.kind;
  m.ours = m.ours || by.ours;
}

void widen(Match& m, const Place& p) { widen(m, Match{p.kind, p.ours}); }

}  // namespace

// Regular files inside the secret folders with more than one name, each with
// its folder; `past` is the folder where the walk reached its bound.
struct Places::Linked {
  std::once_flag once;
  std::map<std::pair<dev_t, ino_t>, Match> files;
  std::optional<Match> past;
};

const Places::Linked& Places::linked() const {
  static const Linked none;  // a list not made by `current` has no places to look through
  if (!linked_) return none;
  std::call_once(linked_->once, [this] {
    std::size_t seen = 0;
    for (const auto& p : list_) {
      if (p.kind != Kind::Secret || p.st.st_ino == 0 || !S_ISDIR(p.st.st_mode)) continue;
      bool past = false;
      base::files::walk_tree(p.path, false, [&](const fs::path& entry, const base::files::FileInfo& info, int) {
        if (++seen > kMaxWalk) {
          past = true;
          return base::files::Walk::stop;
        }
        struct stat es {};
        if (info.type == base::files::FileType::regular &&
            base::files::current_env().stat(entry.c_str(), &es, false) == 0 && S_ISREG(es.st_mode) && es.st_nlink > 1)
          linked_->files.emplace(std::pair{es.st_dev, es.st_ino}, Match{p.kind, p.ours});
        return base::files::Walk::descend;
      });
      if (past) {
        linked_->past = Match{p.kind, p.ours};
        return;
      }
    }
  });
  return *linked_;
}

Match Places::of_file(const struct stat& st) const {
  Match m;
  for (const auto& p : list_)
    if (p.st.st_ino != 0 && p.st.st_dev == st.st_dev && p.st.st_ino == st.st_ino) widen(m, p);
  if (m.kind == Kind::Secret || !S_ISREG(st.st_mode) || st.st_nlink < 2) return m;
  // A file with a second name: is the other one inside a secret folder?
  const Linked& l = linked();
  if (l.past) widen(m, *l.past);
  else if (auto f = l.files.find({st.st_dev, st.st_ino}); f != l.files.end()) widen(m, f->second);
  return m;
}

Match Places::of_tree(const fs::path& root) const {
  Match m = of_path(root);
  const fs::path real = canonical_prefix(root).value_or(root.lexically_normal());
  for (const auto& p : list_)
    if (within(p.path, real)) widen(m, p);
  if (m.kind == Kind::Secret) return m;
  // Mostly no secret file has a second name, and no tree need be walked.
  const Linked& l = linked();
  if (!l.past && l.files.empty()) return m;
  std::size_t seen = 0;
  base::files::walk_tree(root, true, [&](const fs::path& path, const base::files::FileInfo&, int) {
    if (++seen > kMaxWalk) {
      m.kind = Kind::Secret;
      return base::files::Walk::stop;
    }
    // What a secret place holds is hidden from a confined command: only a name outside them counts.
    auto entry = base::files::real_path(path);
    if (entry && std::any_of(list_.begin(), list_.end(), [&](const Place& p) {
          return p.kind == Kind::Secret && within(*entry, p.path);
        }))
      return base::files::Walk::skip;
    struct stat es {};
    if (base::files::current_env().stat(path.c_str(), &es, true) != 0 || !S_ISREG(es.st_mode) || es.st_nlink < 2)
      return base::files::Walk::descend;
    if (l.past) {
      widen(m, *l.past);
      return base::files::Walk::stop;
    }
    if (auto f = l.files.find({es.st_dev, es.st_ino}); f != l.files.end()) {
      widen(m, f->second);
      return base::files::Walk::stop;
    }
    return base::files::Walk::descend;
  });
  return m;
}

Match Places::of_path(const fs::path& path) const {
  Match m;
  const fs::path c = canonical_prefix(path).value_or(path.lexically_normal());
  for (const auto& p : list_)
    if (within(c, p.path)) widen(m, p);
  if (m.kind < Kind::LoginTime && login_time_class(c)) m.kind = Kind::LoginTime;
  struct stat st {};
  if (m.kind != Kind::Secret && base::files::current_env().stat(path.c_str(), &st, true) == 0) {
    Match f = of_file(st);
    if (f.kind > m.kind) m.kind = f.kind;
    m.ours = m.ours || f.ours;
  }
  return m;
}

}  // namespace runner::machine::places
