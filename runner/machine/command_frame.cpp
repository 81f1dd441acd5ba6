#include "runner/machine/command_frame.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/files/env.h"
#include "runner/agents/install.h"
#include "runner/machine/protected_places.h"

namespace runner::machine::command_frame {

namespace fs = std::filesystem;

namespace {

// Landlock refuses rules past this many (its own limit is far larger); a
// frame that would need more is not made.
constexpr std::size_t kMaxRules = 20000;

int fail(const std::string& what) {
  std::fprintf(stderr, "corvane command frame: %s\n", what.c_str());
  return 126;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reading files is allowed beneath every entry that holds no hidden path, down
// each folder that does: so everything but the hidden paths stays readable
// (a file made later right inside such a folder excepted).
bool allow_all_but(int ruleset, const std::vector<fs::path>& hidden, std::size_t& rules) {
  std::vector<fs::path> todo = {"/"};
  while (!todo.empty()) {
    const fs::path dir = todo.back();
    todo.pop_back();
    for (const std::string& name : base::files::list_directory(dir).value_or(std::vector<std::string>())) {
      const fs::path entry = dir / name;
      bool is_hidden = false, holds = false;
      for (const auto& h : hidden) {
        if (places::within(entry, h)) is_hidden = true;
        else if (places::within(h, entry)) holds = true;
      }
      if (is_hidden) continue;
      struct stat st {};
      if (base::files::current_env().stat(entry.c_str(), &st, false) != 0 || S_ISLNK(st.st_mode))
        continue;  // a link's target has its own rule
      if (holds && S_ISDIR(st.st_mode)) {
        todo.push_back(entry);
        continue;
      }
      base::files::UniqueFd fd = base::files::open_file(entry, O_PATH | O_NOFOLLOW);
      if (!fd) continue;
      landlock_path_beneath_attr rule{};
      rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
      rule.parent_fd = fd.get();
      if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return false;
      if (++rules > kMaxRules) return false;
    }
  }
  return true;
}

}  // namespace

bool available() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

int run(const std::vector<std::string>& args) {
  std::vector<fs::path> hide;
  std::vector<std::string> unset;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (i + 1 >= args.size()) return fail("usage: --hide PATH... --unset NAME... -- PROGRAM ARGS...");
    if (args[i] == "--hide") hide.emplace_back(args[++i]);
    else if (args[i] == "--unset") unset.push_back(args[++i]);
    else return fail("unknown option " + args[i]);
  }
  if (i + 1 >= args.size()) return fail("no program");
  for (auto& h : hide) {
    if (auto c = base::files::real_path(h)) h = *c;
    if (!h.is_absolute()) return fail("not an absolute path: " + h.string());
  }
  for (const auto& n : unset) ::unsetenv(n.c_str());
  // Without the frame the command would reach what it must not: it does not run.
  if (!available()) return fail("this kernel has no Landlock, so the command cannot be kept from the agent's credentials");
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE;
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (ruleset.fd < 0) return fail(std::string("landlock: ") + std::strerror(errno));
  std::size_t rules = 0;
  if (!allow_all_but(ruleset.fd, hide, rules)) return fail("the frame's rules could not be made");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(std::string("no_new_privs: ") + std::strerror(errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset.fd, 0) != 0)
    return fail(std::string("landlock: ") + std::strerror(errno));
  std::vector<char*> argv;
  for (std::size_t k = i + 1; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return fail(args[i + 1] + ": " + std::strerror(errno));
}

std::string script(const fs::path& exe, const std::vector<fs::path>& hide, const std::vector<std::string>& unset,
                   const std::string& shell) {
  std::string s = "#!/bin/sh\nexec " + agents::install::shell_quote(exe.string()) + " " + kMode;
  for (const auto& h : hide) s += " --hide " + agents::install::shell_quote(h.string());
  for (const auto& n : unset) s += " --unset " + agents::install::shell_quote(n);
  return s + " -- " + agents::install::shell_quote(shell) + " \"$@\"\n";
}

}  // namespace runner::machine::command_frame
