#include "base/process/process.h"
#include "base/process/adopted.h"
#include "base/process/find_program.h"
#include "base/process/holder.h"

#include "base/files/read_file.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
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
Command& Command::held_for(std::string owner) {
  holder_owner_ = std::move(owner);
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
  fds_[0] = -1;
  return *this;
}
Command& Command::stdout_to(Stdio s) {
  stdout_ = s;
  fds_[1] = -1;
  return *this;
}
Command& Command::stderr_to(Stdio s) {
  stderr_ = s;
  fds_[2] = -1;
  return *this;
}
Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}
Command& Command::new_session(bool on) {
  new_session_ = on;
  return *this;
}
Command& Command::die_with_parent(bool on) {
  die_with_parent_ = on;
  return *this;
}
Command& Command::stdin_from_fd(int fd) {
  fds_[0] = fd;
  return *this;
}
Command& Command::stdout_to_fd(int fd) {
  fds_[1] = fd;
  return *this;
}
Command& Command::stderr_to_fd(int fd) {
  fds_[2] = fd;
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
  base::files::UniqueFd in, out, err;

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
      detail::forget_spawned(p);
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
      if (e == ECHILD) {
        reaped = true;  // never signal this pid again
        detail::forget_spawned(pid);
      }
      return sys_error(e, "wait for process {}", pid);
    }
    reaped = true;
    detail::forget_spawned(pid);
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

namespace {
std::optional<stream_descriptor> as_pipe(Child::State& s, base::files::UniqueFd& fd) {
  if (!fd || !s.ex) return std::nullopt;
  return stream_descriptor(s.ex, fd.release());
}
}  // namespace

std::optional<stream_descriptor> Child::take_stdin() {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  return as_pipe(*s_, s_->in);
}
std::optional<stream_descriptor> Child::take_stdout() {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  return as_pipe(*s_, s_->out);
}
std::optional<stream_descriptor> Child::take_stderr() {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  return as_pipe(*s_, s_->err);
}
base::files::UniqueFd Child::take_stdin_fd() {
  if (!s_) return {};
  std::lock_guard lk(s_->m);
  return std::move(s_->in);
}
base::files::UniqueFd Child::take_stdout_fd() {
  if (!s_) return {};
  std::lock_guard lk(s_->m);
  return std::move(s_->out);
}
base::files::UniqueFd Child::take_stderr_fd() {
  if (!s_) return {};
  std::lock_guard lk(s_->m);
  return std::move(s_->err);
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds bound) {
  if (!s_) return Error("no child process");
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lk(s_->m);
      auto r = s_->try_wait_locked();
      if (!r || *r) return r;
      if (s_->pidfd >= 0) fd = ::fcntl(s_->pidfd, F_DUPFD_CLOEXEC, 3);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (fd >= 0) ::close(fd);
      return std::optional<ExitStatus>();
    }
    // The pidfd turns readable at the exit; without one (old kernel), poll the pid.
    int step = static_cast<int>(std::min<long long>(left.count(), fd >= 0 ? 1000 : 10));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, step);
      ::close(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
  }
}

Result<ExitStatus> Child::wait_blocking() {
  for (;;) {
    BASE_ASSIGN_OR_RETURN(auto st, wait_for(std::chrono::hours(1)));
    if (st) return *st;
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!s_) return Error("no child process");
  std::lock_guard lk(s_->m);
  return s_->try_wait_locked();
}

Child::ExitWatch Child::exit_watch() const {
  ExitWatch w;
  w.s_ = s_;
  return w;
}

asio::awaitable<void> Child::ExitWatch::wait_exited() const {
  Child c;
  c.s_ = s_;
  co_await c.wait_exited();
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

// The program's path: as given when it holds a "/", else found in the child's PATH.
Result<std::string> resolve(const std::string& program, const std::vector<std::string>& env) {
  std::optional<std::string_view> path;
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) path = std::string_view(kv).substr(5);
  if (program.find('/') != std::string::npos && !program.empty()) return program;
  auto found = find_program(program, path);
  if (!found) return Error::from_errno(ENOENT);
  return found->string();
}

}  // namespace

namespace {

// Closes every descriptor from `from` up except `keep`. Async-signal-safe.
void close_from(int from, int keep) {
  auto range = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
    rlimit rl{};
    unsigned top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                       ? static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20))
                       : 65536u;
    for (unsigned fd = lo; fd <= hi && fd < top; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= from) {
    range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1));
    range(static_cast<unsigned>(keep + 1), ~0u);
  } else {
    range(static_cast<unsigned>(from), ~0u);
  }
}

// Everything the child needs, prepared before the fork: after it, the child
// may only make async-signal-safe calls (no allocation).
struct Plan {
  std::string path;
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  int stdio[3] = {-1, -1, -1};  // descriptor to become 0..2 (all above 2), or -1
  bool null_stdio[3] = {false, false, false};
  const char* cwd = nullptr;
  bool session = false, group = false, die_with_parent = false;
};

// In the child: hands `e` to the parent through `report` and exits.
[[noreturn]] void child_fail(int report, int e) {
  ssize_t ignored = ::write(report, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// In the child. Reports errno through `report` and exits on any failure.
[[noreturn]] void child_exec(const Plan& p, pid_t parent, int report) {
  auto fail = [report](int e) { child_fail(report, e); };
  // Dispositions back to default (an ignored SIGPIPE would otherwise survive
  // the exec); the mask, blocked by the parent around the fork, stays full
  // until the exec so no handler of ours runs here.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);  // the C library's own signals refuse: fine
  }
  if (p.session) {
    if (::setsid() < 0) fail(errno);
  } else if (p.group) {
    if (::setpgid(0, 0) < 0) fail(errno);
  }
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the line above.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    int fd = p.stdio[i];
    if (p.null_stdio[i]) {
      // Raw, not the file layer: between fork and exec only async-signal-safe
      // calls, and this descriptor is the child's own standard stream.
      fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
      if (fd == i) continue;
    }
    if (fd < 0) continue;
    if (::dup2(fd, i) < 0) fail(errno);
    if (p.null_stdio[i]) ::close(fd);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
  close_from(3, report);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  child_fail(report, errno);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtimes cannot follow a child that runs in the parent's
// memory (ThreadSanitizer turns vfork into fork itself).
constexpr bool kShareMemoryUntilExec = false;
#else
constexpr bool kShareMemoryUntilExec = true;
#endif

struct CloneArgs {
  const Plan* plan;
  pid_t parent;
  int report;
};

int child_entry(void* a) {
  auto* c = static_cast<CloneArgs*>(a);
  child_exec(*c->plan, c->parent, c->report);
}

// A child that runs in this process's memory, the forking thread stopped,
// until it execs or exits, as posix_spawn does. A fork would mark every page
// of this process copy-on-write: the threads still running (a session's
// events) would then fault on each page they write next, and wait behind the
// copying of the page tables.
pid_t clone_until_exec(const Plan& p, pid_t parent, int report) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  CloneArgs args{&p, parent, report};
  pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int e = errno;
  ::munmap(stack, kStack);
  errno = e;
  return pid;
}

// Starts the child and execs; the child's pid, or the errno of what failed in the child.
Result<pid_t> fork_exec(const Plan& p) {
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return sys_error(errno, "create pipe");
  Fd report_r(rp[0]), report_w(rp[1]);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t parent = ::getpid();
  pid_t pid;
  if constexpr (kShareMemoryUntilExec) {
    pid = clone_until_exec(p, parent, report_w.fd);
  } else {
    pid = ::fork();
    if (pid == 0) child_exec(p, parent, report_w.fd);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return sys_error(fork_errno, "start {}", p.path);
  report_w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error::from_errno(child_errno);
  }
  return pid;
}

// The kernel sends the parent-death signal when the thread that forked ends,
// so children that die with this process are forked from one thread that
// never ends.
class KeeperThread {
 public:
  static KeeperThread& get() {
    // Never destroyed: lives as long as the process. A forked copy of this
    // process has the pointer but not the thread, so it starts its own.
    static std::mutex m;
    static KeeperThread* t = nullptr;
    static pid_t owner = 0;
    std::lock_guard lk(m);
    if (!t || owner != ::getpid()) {
      t = new KeeperThread();
      owner = ::getpid();
    }
    return *t;
  }
  Result<pid_t> fork_exec(const Plan& p) {
    std::packaged_task<Result<pid_t>()> task([&p] { return base::process::fork_exec(p); });
    auto done = task.get_future();
    {
      std::lock_guard lk(m_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  KeeperThread() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<Result<pid_t>()> job;
        {
          std::unique_lock lk(m_);
          cv_.wait(lk, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
};

}  // namespace

class Spawner {
 public:
  static Result<Child> run(const asio::any_io_executor& ex, const Command& cmd) {
    Plan plan;
    plan.env = cmd.environment();
    BASE_ASSIGN_OR_RETURN(plan.path, resolve(cmd.program_, plan.env));

    Fd parent_end[3];
    Fd child_end[3];
    const Stdio modes[3] = {cmd.stdin_, cmd.stdout_, cmd.stderr_};
    for (int i = 0; i < 3; ++i) {
      if (cmd.fds_[i] >= 0) {
        // A copy above the standard streams, so no dup2 in the child overwrites another's source.
        int copy = ::fcntl(cmd.fds_[i], F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return sys_error(errno, "prepare to start {}", plan.path);
        child_end[i] = Fd(copy);
        plan.stdio[i] = copy;
      } else if (modes[i] == Stdio::kPipe) {
        BASE_ASSIGN_OR_RETURN(auto p, make_pipe());
        if (i == 0) {
          child_end[i] = std::move(p.first);
          parent_end[i] = std::move(p.second);
        } else {
          child_end[i] = std::move(p.second);
          parent_end[i] = std::move(p.first);
        }
        plan.stdio[i] = child_end[i].fd;
      } else if (modes[i] == Stdio::kNull) {
        plan.null_stdio[i] = true;
      }
    }
    if (cmd.cwd_) plan.cwd = cmd.cwd_->c_str();
    plan.session = cmd.new_session_;
    plan.group = cmd.new_group_;
    plan.die_with_parent = cmd.die_with_parent_;

    plan.args.push_back(cmd.arg0_.value_or(cmd.program_));
    plan.args.insert(plan.args.end(), cmd.args_.begin(), cmd.args_.end());
    if (cmd.holder_owner_) {
      // The program's path is found here, so a missing one still fails the start.
      plan.args = detail::holder_args(*cmd.holder_owner_, plan.path, std::move(plan.args));
      plan.path = detail::holder_program();
    }
    for (auto& a : plan.args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);

    // Known as ours before a scan for adopted children can see it.
    detail::lock_spawns();
    Result<pid_t> started = plan.die_with_parent ? KeeperThread::get().fork_exec(plan) : fork_exec(plan);
    if (started) detail::add_spawned(*started);
    detail::unlock_spawns();
    BASE_ASSIGN_OR_RETURN(pid_t pid, std::move(started));
    for (auto& c : child_end) c.reset();

    auto s = std::make_shared<Child::State>();
    s->ex = ex;
    s->pid = pid;
    s->own_group = cmd.new_group_ || cmd.new_session_;
    s->kill_on_drop = cmd.kill_on_drop_;
    // pidfds are close-on-exec from birth; without them (old kernels) waits poll.
    s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    s->in = base::files::UniqueFd(parent_end[0].release());
    s->out = base::files::UniqueFd(parent_end[1].release());
    s->err = base::files::UniqueFd(parent_end[2].release());
    Child c;
    c.s_ = std::move(s);
    return c;
  }
};

Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd) { return Spawner::run(ex, cmd); }
Result<Child> spawn(const Command& cmd) { return Spawner::run(asio::any_io_executor(), cmd); }

bool running(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = base::files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;  // no /proc to ask: the signal check stands
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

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
