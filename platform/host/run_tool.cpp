#include "platform/host/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <pthread.h>

#include <fmt/format.h>

#include "base/files/unique_fd.h"

extern char** environ;

namespace platform::host {

using base::files::UniqueFd;

namespace {

struct PipePair {
  UniqueFd r, w;
};

base::Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::from_errno(errno);
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_env(const ToolRun& run) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& [k, v] : run.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A child that ends without reading its input must not end this process.
ssize_t write_no_sigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && errno == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

std::string ToolResult::describe() const {
  if (timed_out) return "timed out";
  if (code) return fmt::format("exit status: {}", *code);
  return fmt::format("signal: {}", signal);
}

ChildSpawn::ChildSpawn(int in, int out, int err) {
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSpawn::~ChildSpawn() {
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

base::Result<ToolResult> run_tool(const ToolRun& run) {
  if (run.argv.empty()) return base::Error("no program to run");
  BASE_ASSIGN_OR_RETURN(auto out, make_pipe());
  BASE_ASSIGN_OR_RETURN(auto err, make_pipe());
  std::optional<PipePair> in;
  if (run.stdin_text) {
    BASE_ASSIGN_OR_RETURN(auto p, make_pipe());
    in = std::move(p);
  }

  ChildSpawn spawn(in ? in->r.get() : -1, out.w.get(), err.w.get());

  std::vector<std::string> env = child_env(run);
  std::vector<char*> argv, envp;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // PATH lookup with the child's PATH.
  std::string prog = run.argv[0];
  if (prog.find('/') == std::string::npos) {
    std::string path;
    for (const auto& e : env)
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    std::string found;
    size_t start = 0;
    while (start <= path.size()) {
      size_t colon = path.find(':', start);
      if (colon == std::string::npos) colon = path.size();
      std::string dir = path.substr(start, colon - start);
      std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + prog;
      if (::access(cand.c_str(), X_OK) == 0) {
        found = cand;
        break;
      }
      start = colon + 1;
    }
    if (found.empty()) {
      return base::Error::from_errno(ENOENT);
    }
    prog = found;
  }

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &spawn.fa, &spawn.attr, argv.data(), envp.data());
  if (rc != 0) return base::Error::from_errno(rc);
  out.w.reset();
  err.w.reset();

  ToolResult res;
  std::string pending = run.stdin_text.value_or("");
  size_t sent = 0;
  if (in) {
    in->r.reset();
    ::fcntl(in->w.get(), F_SETFL, O_NONBLOCK);
    if (pending.empty()) in->w.reset();
  }
  auto deadline = std::chrono::steady_clock::now() + run.timeout;
  bool out_open = true, err_open = true;
  char buf[16384];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    pollfd pf[3];
    int n = 0;
    int io = -1, ie = -1, iw = -1;
    if (out_open) { pf[n] = {out.r.get(), POLLIN, 0}; io = n++; }
    if (err_open) { pf[n] = {err.r.get(), POLLIN, 0}; ie = n++; }
    if (in && in->w) { pf[n] = {in->w.get(), POLLOUT, 0}; iw = n++; }
    int pr = ::poll(pf, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    auto drain = [&](int idx, const UniqueFd& fd, std::string& into, bool& open) {
      if (idx < 0 || !(pf[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) { open = false; return; }
      size_t room = run.max_output > into.size() ? run.max_output - into.size() : 0;
      into.append(buf, std::min<size_t>(room, static_cast<size_t>(got)));
    };
    drain(io, out.r, res.out, out_open);
    drain(ie, err.r, res.err, err_open);
    if (iw >= 0 && (pf[iw].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write_no_sigpipe(in->w.get(), pending.data() + sent, pending.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) sent = pending.size();
      if (sent >= pending.size()) in->w.reset();
    }
  }
  if (in) in->w.reset();
  int status = 0;
  if (res.timed_out) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return res;
  }
  // Both pipes closed: the child is ending; bound the wait for its exit as well.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return res;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      res.timed_out = true;
      return res;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) res.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace platform::host
