#include "tavik/agents/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace tavik::agents {

namespace asio = boost::asio;

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

struct Fds {
  int r = -1, w = -1;
  ~Fds() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

}  // namespace

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return "unknown";
  }
}

std::string ExitStatus::to_string() const {
  if (exited) return fmt::format("exit status: {}", code);
  return fmt::format("signal: {} ({}){}", signal, signal_name(signal), core_dumped ? " (core dumped)" : "");
}

std::optional<std::string> Command::env_value(const std::string& name) const {
  if (auto it = env_.find(name); it != env_.end()) return it->second;
  if (clear_env_) return std::nullopt;
  if (const char* v = ::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::vector<std::string> Command::environment() const {
  std::map<std::string, std::string> all;
  if (!clear_env_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      all.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : env_) {
    if (v) all[k] = *v;
    else all.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(all.size());
  for (auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

base::Result<Child> Child::spawn(const asio::any_io_executor& ex, const Command& cmd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  Fds pin, pout, perr;
  auto setup = [&](Stdio mode, int target, Fds& p, bool child_reads) -> int {
    if (mode == Stdio::Null) {
      return posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    }
    if (mode == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      p.r = fds[0];
      p.w = fds[1];
      return posix_spawn_file_actions_adddup2(&fa, child_reads ? p.r : p.w, target);
    }
    return 0;
  };
  if (int e = setup(cmd.stdin_mode(), 0, pin, true)) return base::sys_error(e, "pipe");
  if (int e = setup(cmd.stdout_mode(), 1, pout, false)) return base::sys_error(e, "pipe");
  if (int e = setup(cmd.stderr_mode(), 2, perr, false)) return base::sys_error(e, "pipe");
  if (cmd.working_dir() && !cmd.working_dir()->empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, cmd.working_dir()->c_str());
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (cmd.new_process_group()) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program());
  for (const auto& a : cmd.arguments()) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = cmd.environment();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The program is looked up on the child's PATH when it has no slash, as execvp would.
  std::string program = cmd.program();
  if (program.empty()) return base::Error::from_errno(ENOENT);
  if (program.find('/') == std::string::npos) {
    std::string path = cmd.env_value("PATH").value_or("/usr/bin:/bin");
    size_t start = 0;
    std::string found;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string cand = dir + "/" + program;
      if (::access(cand.c_str(), X_OK) == 0) {
        found = cand;
        break;
      }
      start = end + 1;
    }
    if (found.empty()) return base::Error::from_errno(ENOENT);
    program = found;
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return base::Error::from_errno(rc);

  Child c;
  c.pid_ = pid;
  c.kill_on_drop_ = cmd.kills_on_drop();
  int pfd = pidfd_open(pid);
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    c.pidfd_ = std::make_unique<Pipe>(ex, pfd);
  }
  if (pin.w >= 0) {
    c.stdin_ = std::make_unique<Pipe>(ex, pin.w);
    pin.w = -1;
  }
  if (pout.r >= 0) {
    c.stdout_ = std::make_unique<Pipe>(ex, pout.r);
    pout.r = -1;
  }
  if (perr.r >= 0) {
    c.stderr_ = std::make_unique<Pipe>(ex, perr.r);
    perr.r = -1;
  }
  return c;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    kill_on_drop_ = std::exchange(o.kill_on_drop_, false);
    status_ = o.status_;
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  if (pid_ > 0 && !reaped_) {
    pid_t pid = pid_;
    if (kill_on_drop_) ::kill(pid, SIGKILL);
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == 0) {
      // Still running (not killed on drop) or not yet gone: reap it off-thread so no zombie stays.
      std::thread([pid] {
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  pid_ = -1;
  reaped_ = false;
  pidfd_.reset();
}

std::optional<pid_t> Child::id() const {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  return pid_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode(st);
    return status_;
  }
  return std::nullopt;
}

asio::awaitable<void> Child::exited() {
  if (reaped_ || pid_ <= 0) co_return;
  if (pidfd_) {
    co_await pidfd_->async_wait(Pipe::wait_read, asio::use_awaitable);
    co_return;
  }
  // No pidfd: poll without reaping.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == pid_)
      co_return;
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<base::Result<ExitStatus>> Child::wait() {
  if (reaped_) co_return status_;
  if (pid_ <= 0) co_return base::Error("no child to wait for");
  co_await exited();
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid_) co_return base::sys_error(errno, "wait for child {}", pid_);
  reaped_ = true;
  status_ = decode(st);
  co_return status_;
}

base::Result<void> Child::kill() {
  if (pid_ <= 0 || reaped_) return base::Error("the child has already been reaped");
  if (::kill(pid_, SIGKILL) != 0) return base::sys_error(errno, "kill {}", pid_);
  return base::ok();
}

}  // namespace tavik::agents
