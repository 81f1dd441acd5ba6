#include "base/process/holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/files/read_file.h"
#include "base/process/raise_again.h"

namespace base::process {

namespace {

constexpr const char* kWord = "__corvane_holder";
// The holder's argv: this executable, the word, the owner, the program's path,
// then the program's own argv.
constexpr int kProgramPath = 3;
constexpr int kProgramArgv = 4;

// What a stop sends the program's group: the program's to act on, not theirs.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_front_gone = 0;
void on_front_gone(int) { g_front_gone = 1; }

void to_dev_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int i = 0; i < 3; ++i)
    if (fd != i) ::dup2(fd, i);
  if (fd > 2) ::close(fd);
}

// SIGKILL to every child of this process (the holder runs one thread).
void kill_children() {
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
    auto stat = base::files::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    pid_t parent = 0;
    const char* at = stat->data() + close + 4;
    std::from_chars(at, stat->data() + stat->size(), parent);
    if (parent == self) ::kill(pid, SIGKILL);
  }
  ::closedir(d);
}

// Everything below the holder ends, then the holder: an orphan of a killed child
// comes to it and is killed in the next round.
[[noreturn]] void end_all_and_exit() {
  for (;;) {
    kill_children();
    int st = 0;
    if (::waitpid(-1, &st, 0) < 0 && errno == ECHILD) ::_exit(0);
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
  }
}

// The end of the program, as the front's own.
[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // the program left its core already, if any
    raise_with_default_action(sig);
  }
  ::_exit(128);
}

[[noreturn]] void exec_program(char** argv, char** envp, pid_t group, pid_t holder) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // In the group the caller started, which a stop signals.
  (void)::setpgid(0, group);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != holder) ::_exit(127);
  ::execve(argv[kProgramPath], argv + kProgramArgv, envp);
  ::_exit(127);
}

// The program's end goes to the front as a queued signal carrying its wait
// status: the front then holds no descriptor beyond the program's streams.
int report_signal() { return SIGRTMIN; }

[[noreturn]] void run_holder(char** argv, char** envp, pid_t front, pid_t group, pid_t starter) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A group of its own: a stop's SIGKILL to the program's group leaves it to
  // hold what the program left.
  (void)::setpgid(0, 0);
  struct sigaction sa {};
  sa.sa_handler = on_front_gone;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGHUP, &sa, nullptr);  // no SA_RESTART: the wait below returns for it
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != front) g_front_gone = 1;
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program == 0) exec_program(argv, envp, group, self);
  to_dev_null();
  bool ended = program < 0;
  if (ended) {
    sigval v{};
    v.sival_int = 127 << 8;
    ::sigqueue(front, report_signal(), v);
  }
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(-1, &st, 0);
    if (r == program && !ended) {
      ended = true;
      sigval v{};
      v.sival_int = st;
      if (!g_front_gone && ::getppid() == front) ::sigqueue(front, report_signal(), v);
    } else if (r < 0 && errno == ECHILD) {
      ::_exit(0);
    }
    if (g_front_gone) {
      g_front_gone = 0;
      if (!ended) ::kill(program, SIGKILL);
      // Adopted by the process that started it, it is that one's to end; else
      // nobody holds what is left.
      if (::getppid() != starter) end_all_and_exit();
    }
  }
}

[[noreturn]] void run_front(char** argv, char** envp) {
  const pid_t starter = ::getppid();
  for (int sig : kStopSignals) ::signal(sig, SIG_IGN);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, report_signal());
  sigaddset(&wanted, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
  const pid_t front = ::getpid();
  const pid_t group = ::getpgrp();
  const pid_t holder = ::fork();
  if (holder < 0) ::_exit(127);
  if (holder == 0) run_holder(argv, envp, front, group, starter);
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&wanted, &info);
    if (sig == report_signal() && info.si_pid == holder) exit_as(info.si_value.sival_int);
    if (sig != SIGCHLD) continue;
    int st = 0;
    if (::waitpid(holder, &st, WNOHANG) != holder) continue;
    // The holder ended: a report it sent before that is still queued behind
    // SIGCHLD, which is taken first.
    sigset_t report;
    sigemptyset(&report);
    sigaddset(&report, report_signal());
    timespec now{0, 0};
    if (::sigtimedwait(&report, &info, &now) == report_signal()) exit_as(info.si_value.sival_int);
    exit_as(st);  // killed before the program ended, which its death signal ends too
  }
}

// Runs before the rest of the executable's start-up, in any executable that
// starts children through `held_for`.
__attribute__((constructor(101))) void holder_entry(int argc, char** argv, char** envp) {
  if (argc > kProgramArgv && argv[1] && std::strcmp(argv[1], kWord) == 0) run_front(argv, envp);
}

}  // namespace

std::optional<std::string> holder_owner(pid_t pid) {
  auto cmdline = base::files::read_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16);
  if (!cmdline) return std::nullopt;
  std::string_view all(*cmdline);
  auto first = all.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  all.remove_prefix(first + 1);
  auto second = all.find('\0');
  if (second == std::string_view::npos || all.substr(0, second) != kWord) return std::nullopt;
  all.remove_prefix(second + 1);
  auto third = all.find('\0');
  if (third == std::string_view::npos) return std::nullopt;
  return std::string(all.substr(0, third));
}

namespace detail {

std::vector<std::string> holder_args(std::string_view owner, const std::string& path, std::vector<std::string> argv) {
  std::vector<std::string> out{"corvane-holder", kWord, std::string(owner), path};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

const char* holder_program() { return "/proc/self/exe"; }

}  // namespace detail

}  // namespace base::process
