#include "runner/app/hold.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/files/env.h"
#include "base/process/process.h"
#include "base/process/raise_again.h"
#include "base/utf8.h"
#include "runner/app/app.h"
#include "runner/computer/helper.h"
#include "runner/config/daemon_file.h"
#include "runner/config/home.h"

extern char** environ;

namespace runner::app {

namespace fs = std::filesystem;

namespace {

std::atomic<pid_t> g_held_child{0};

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

std::optional<fs::path> canonical_exe(const std::string& proc_link) {
  auto p = base::files::read_link(proc_link);
  if (!p || p->string().size() > 4096) return std::nullopt;
  auto c = base::files::real_path(*p);
  if (!c) return std::nullopt;
  return *c;
}

// Only this runner's daemon, or this same executable, starts the hidden modes.
bool parent_allowed(std::string_view mode, const std::vector<std::string>& rest) {
  pid_t parent = ::getppid();
  if (parent < 2) return false;
  if (mode == "__computer") {
    bool responsible = false;
    for (const auto& a : rest)
      if (a == "--responsible") responsible = true;
    if (!responsible) return true;
  }
  if (auto d = config::read_daemon_file(config::home()); d && d->pid && *d->pid == static_cast<uint32_t>(parent))
    return true;
  auto theirs = canonical_exe(fmt::format("/proc/{}/exe", parent));
  auto ours = canonical_exe("/proc/self/exe");
  if (!theirs || !ours) return false;
  if (*theirs == *ours) return true;
  // The helper executable, started through the daemon's executable beside it.
  return mode == "__computer" && ours->filename() == computer::kHelperFile &&
         theirs->parent_path() == ours->parent_path();
}

// Replaces the process image with `path` and `args`, the environment kept;
// returns only when that failed (errno says why).
void exec_as(const std::string& path, const std::vector<std::string>& args) {
  errno = EINVAL;
  if (path.find('\0') != std::string::npos) return;
  std::vector<char*> cargs;
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return;
    cargs.push_back(const_cast<char*>(a.c_str()));
  }
  cargs.push_back(nullptr);
  ::execve(path.c_str(), cargs.data(), environ);
}

// The helper executable beside this one serves the mode; it links the
// desktop's libraries so that this executable (the daemon's) does not. The
// process stays the same, so the helper's parent is still the daemon.
int run_helper_file(const std::string& fallback, const std::vector<std::string>& rest) {
  fs::path helper = base::files::self_executable().value_or(fs::path(fallback)).parent_path() / computer::kHelperFile;
  std::vector<std::string> args{helper.string(), "__computer"};
  args.insert(args.end(), rest.begin(), rest.end());
  exec_as(helper.string(), args);
  say(fmt::format("tavik __computer: cannot start {}: {}\n", helper.string(), ::strerror(errno)));
  return 127;
}

int no_program(std::string_view mode) {
  say(fmt::format("tavik {}: no program\n", mode));
  return 2;
}

}  // namespace

void forward_signal(int sig) {
  pid_t child = g_held_child.load();
  if (child > 0) ::kill(child, sig);
}

std::optional<int> hold_from_args(int argc, char** argv) {
  mark_hidden_modes();
  if (argc < 2) return std::nullopt;
  std::string mode = argv[1];
  if (mode != "__hold" && mode != "__held" && mode != "__computer") return std::nullopt;
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (!parent_allowed(mode, rest)) {
    say(fmt::format("tavik {}: only tavik's daemon starts this\n", base::utf8::decode_lossy(mode)));
    return 126;
  }
  if (mode == "__computer") {
    bool responsible = false;
    for (const auto& a : rest)
      if (a == "--responsible") responsible = true;
    if (responsible) {
      std::vector<std::string> args{argv[0], "__computer"};
      for (const auto& a : rest)
        if (a != "--responsible") args.push_back(a);
      reexec_self(argv[0], args);
    }
    if (auto in_process = computer::helper_in_process()) return in_process();
    return run_helper_file(argv[0], rest);
  }
  if (rest.empty()) return no_program("__hold");
  if (mode == "__hold") {
    std::vector<std::string> args{argv[0], "__held"};
    args.insert(args.end(), rest.begin(), rest.end());
    reexec_self(argv[0], args);
  }
  return run_held(rest);
}

void reexec_self(const std::string& fallback, const std::vector<std::string>& args) {
  // This platform keeps no per-program privacy record: a plain re-exec.
  exec_as(base::files::self_executable().value_or(fs::path(fallback)).string(), args);
  say(fmt::format("tavik: could not re-execute itself (execve: {}); running as is\n", ::strerror(errno)));
}

int run_held(const std::vector<std::string>& argv) {
  if (argv.empty()) return no_program("__held");
  std::vector<char*> cargs;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);

  // The forwarded signals stay blocked until the child's id is known, so one
  // that arrives during the start is passed on, not lost with the holder.
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int s : kForwarded) sigaddset(&forwarded, s);
  ::sigprocmask(SIG_BLOCK, &forwarded, &old);
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kForwarded) ::sigaction(s, &sa, nullptr);

  // The child starts with default dispositions and an empty mask whatever this holder blocks.
  base::process::Command cmd(argv[0]);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto started = base::process::spawn(cmd);
  if (!started) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    int e = started.error().os_error();
    say(fmt::format("tavik: cannot start {}: {}\n", base::utf8::decode_lossy(argv[0]),
                    e ? ::strerror(e) : started.error().message()));
    return 127;
  }
  g_held_child.store(started->pid());
  ::sigprocmask(SIG_SETMASK, &old, nullptr);

  auto ended = started->wait_blocking();
  if (!ended) return 1;
  g_held_child.store(0);
  if (ended->code) return *ended->code;
  if (ended->signal) {
    int sig = ended->signal;
    base::process::raise_with_default_action(sig);
    return 128 + sig;
  }
  return 1;
}

}  // namespace runner::app
