#include "base/process/process.h"

#include "base/files/read_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace base::process {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

// ---- Command ----

Command::Command(std::string program) : program_(std::move(program)) {}
Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(const std::vector<std::string>& more) {
  args_.insert(args_.end(), more.begin(), more.end());
  return *this;
}
Command& Command::arg0(std::string a) {
  arg0_ = std::move(a);
  return *this;
}
Command& Command::env(const std::string& key, std::string value) {
  env_remove_.erase(key);
  env_set_[key] = std::move(value);
  return *this;
}
Command& Command::env_remove(const std::string& key) {
  env_set_.erase(key);
  env_remove_.insert(key);
  return *this;
}
Command& Command::env_clear() {
  env_clear_ = true;
  env_set_.clear();
  return *this;
}
Command& Command::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}
Command& Command::stdin_from(Stdio s) {
  stdin_ = s;
  return *this;
}
Command& Command::stdout_to(Stdio s) {
  stdout_ = s;
  return *this;
}
Command& Command::stderr_to(Stdio s) {
  stderr_ = s;
  return *this;
}
Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}
Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::map<std::string, std::string> env;
  if (!env_clear_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& k : env_remove_) env.erase(k);
  for (const auto& [k, v] : env_set_) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::string> Command::env_value(const std::string& key) const {
  if (auto it = env_set_.find(key); it != env_set_.end()) return it->second;
  if (env_clear_ || env_remove_.count(key)) return std::nullopt;
  if (const char* v = ::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  const char* abbrev = sigabbrev_np(signal);
  std::string out = "signal: " + std::to_string(signal);
  if (abbrev) out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

// ---- Child ----

struct Child::State {
  std::mutex m;
  asio::any_io_executor ex;
  pid_t pid = -1;
  int pidfd = -1;
  bool own_group = false;
  bool kill_on_drop = false;
  bool reaped = false;
  std::optional<ExitStatus> status;
  std::optional<stream_descriptor> in, out, err;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
    if (reaped || pid <= 0) return;
    if (kill_on_drop) ::kill(pid, SIGKILL);
    // Reap it off the runtime's threads so it does not stay a zombie.
    pid_t p = pid;
    std::thread([p] {
      int st;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  // With `m` held.
  Result<std::optional<ExitStatus>> try_wait_locked() {
    if (status) return status;
    if (reaped) return Error("the child was reaped elsewhere");
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::optional<ExitStatus>();
    if (r < 0) {
      int e = errno;
      if (e == ECHILD) reaped = true;  // never signal this pid again
      return sys_error(e, "wait for process {}", pid);
    }
    reaped = true;
    status = ExitStatus::from_wait_status(st);
    if (pidfd >= 0) {
      ::close(pidfd);
      pidfd = -1;
    }
    return status;
  }
};

Child& Child::operator=(Child&& o) noexcept = default;
Child::~Child() = default;

std::optional<pid_t> Child::id() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  if (s_->reaped) return std::nullopt;
  return s_->pid;
}

pid_t Child::pid() const { return s_ ? s_->pid : -1; }
bool Child::in_own_group() const { return s_ && s_->own_group; }

std::optional<stream_descriptor> Child::take_stdin() {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  auto v = std::move(s_->in);
  s_->in.reset();
  return v;
}
std::optional<stream_descriptor> Child::take_stdout() {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  auto v = std::move(s_->out);
  s_->out.reset();
  return v;
}
std::optional<stream_descriptor> Child::take_stderr() {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  auto v = std::move(s_->err);
  s_->err.reset();
  return v;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!s_) return Error("no child process");
  std::lock_guard lk(s_->m);
  return s_->try_wait_locked();
}

asio::awaitable<void> Child::wait_exited() {
  if (!s_) co_return;
  auto s = s_;
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lk(s->m);
      if (s->reaped) co_return;
      if (s->pidfd >= 0) fd = ::fcntl(s->pidfd, F_DUPFD_CLOEXEC, 3);
      // WNOWAIT leaves the child a zombie: exited, but its pid still ours (so
      // P_PID is safe here: an unreaped child's pid cannot be reused).
      siginfo_t si{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(s->pid), &si, WEXITED | WNOHANG | WNOWAIT);
      } while (r != 0 && errno == EINTR);
      if (r != 0 || si.si_pid != 0) {
        if (fd >= 0) ::close(fd);
        co_return;  // ended, or nothing left to wait for (the reaping wait reports why)
      }
    }
    if (fd >= 0) {
      // The pidfd turns readable when the child exits.
      stream_descriptor sd(co_await asio::this_coro::executor, fd);
      co_await sd.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    } else {
      // No pidfd (old kernel): poll this one pid.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<Result<ExitStatus>> Child::wait() {
  if (!s_) co_return Error("no child process");
  auto s = s_;
  for (;;) {
    {
      std::lock_guard lk(s->m);
      auto r = s->try_wait_locked();
      if (!r) co_return std::move(r).error();
      if (*r) co_return **r;
    }
    co_await wait_exited();
  }
}

Result<void> Child::signal(int sig) {
  if (!s_) return Error("no child process");
  std::lock_guard lk(s_->m);
  if (s_->reaped) return Error("the process has already been waited for");
  if (::kill(s_->pid, sig) != 0) return sys_error(errno, "signal process {}", s_->pid);
  return ok();
}

Result<void> Child::signal_group(int sig) {
  if (!s_) return Error("no child process");
  if (!s_->own_group) return Error("the process does not lead its own group");
  // A group id stays taken while any member lives, so this cannot hit a stranger.
  if (::kill(-s_->pid, sig) != 0) return sys_error(errno, "signal process group {}", s_->pid);
  return ok();
}

// ---- spawn ----

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A close-on-exec pipe whose ends are both above the standard streams, so a
// dup2 onto 0..2 in the child always clears close-on-exec.
Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return sys_error(errno, "create pipe");
  Fd r(p[0]), w(p[1]);
  for (Fd* f : {&r, &w}) {
    if (f->fd > 2) continue;
    int moved = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return sys_error(errno, "create pipe");
    *f = Fd(moved);
  }
  return std::pair<Fd, Fd>(std::move(r), std::move(w));
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a "/", else found in PATH.
Result<std::string> resolve(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return Error::from_errno(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  bool found_path = false;
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) {
      path = kv.substr(5);
      found_path = true;
    }
  if (!found_path) path = "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return Error::from_errno(ENOENT);
}

}  // namespace

class Spawner {
 public:
  static Result<Child> run(const asio::any_io_executor& ex, const Command& cmd) {
    std::vector<std::string> env = cmd.environment();
    BASE_ASSIGN_OR_RETURN(std::string path, resolve(cmd.program_, env));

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

    Fd parent_end[3];
    Fd child_end[3];
    const Stdio modes[3] = {cmd.stdin_, cmd.stdout_, cmd.stderr_};
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::kPipe) {
        BASE_ASSIGN_OR_RETURN(auto p, make_pipe());
        if (i == 0) {
          child_end[i] = std::move(p.first);
          parent_end[i] = std::move(p.second);
        } else {
          child_end[i] = std::move(p.second);
          parent_end[i] = std::move(p.first);
        }
        posix_spawn_file_actions_adddup2(&fa, child_end[i].fd, i);
      } else if (modes[i] == Stdio::kNull) {
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    if (cmd.cwd_) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd_->c_str());
    // Backstop for descriptors opened without close-on-exec (by libraries, or by
    // another thread racing this spawn): the child keeps only its standard streams.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&fa, 3); e != 0)
      return sys_error(e, "prepare to start {}", path);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (cmd.new_group_) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    std::string arg0 = cmd.arg0_.value_or(cmd.program_);
    argv.push_back(arg0.data());
    std::vector<std::string> args = cmd.args_;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return Error::from_errno(rc);
    for (auto& c : child_end) c.reset();

    auto s = std::make_shared<Child::State>();
    s->ex = ex;
    s->pid = pid;
    s->own_group = cmd.new_group_;
    s->kill_on_drop = cmd.kill_on_drop_;
    // pidfds are close-on-exec from birth; without them (old kernels) wait() polls.
    s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (parent_end[0].fd >= 0) s->in.emplace(ex, parent_end[0].release());
    if (parent_end[1].fd >= 0) s->out.emplace(ex, parent_end[1].release());
    if (parent_end[2].fd >= 0) s->err.emplace(ex, parent_end[2].release());
    Child c;
    c.s_ = std::move(s);
    return c;
  }
};

Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd) { return Spawner::run(ex, cmd); }

std::optional<std::string> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = base::files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::string& text = *stat;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string piece;
  for (int i = 1; i <= 20; ++i)
    if (!(rest >> piece)) return std::nullopt;
  return piece;
}

}  // namespace base::process
