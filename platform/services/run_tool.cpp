/*
 * Starts a child in its own process group and runs a single poll loop that feeds its input and
 * drains both output pipes together, so neither side stalls on a full pipe. The loop ends at end
 * of file on both outputs or at the deadline; after that the child is reaped, and the exit code or
 * signal goes into the result. One deadline covers the loop and the wait for the exit, and a run
 * that passes it has its whole group killed.
 */
#include "platform/services/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <pthread.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/unique_fd.h"
#include "base/process/process.h"

namespace platform::services {

using base::files::UniqueFd;

namespace {

// A child that ends without reading its input must not end this process.
ssize_t write_no_sigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // While blocked, the SIGPIPE a failed write raises stays pending on this thread; sigtimedwait
  // with a zero timeout then takes it away. Unblocking first would deliver it.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && errno == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller tells EAGAIN and EINTR from real failures by errno, which the signal calls may have
  // changed.
  errno = saved;
  return w;
}

}  // namespace

std::string ToolResult::describe() const {
  if (timed_out) return "timed out";
  if (code) return fmt::format("exit status: {}", *code);
  return fmt::format("signal: {}", signal);
}

base::Result<ToolResult> run_tool(const ToolRun& run) {
  if (run.argv.empty()) return base::Error("no program to run");
  base::process::Command cmd(run.argv[0]);
  cmd.args(std::vector<std::string>(run.argv.begin() + 1, run.argv.end()))
      .stdin_from(run.stdin_text ? base::process::Stdio::kPipe : base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kPipe)
      .stderr_to(base::process::Stdio::kPipe)
      .new_process_group()
      .die_with_parent();
  for (const auto& [k, v] : run.env) {
    if (v) cmd.env(k, *v);
    else cmd.env_remove(k);
  }
  BASE_ASSIGN_OR_RETURN(auto child, base::process::spawn(cmd));
  UniqueFd out_r = child.take_stdout_fd(), err_r = child.take_stderr_fd(), in_w = child.take_stdin_fd();

  ToolResult res;
  std::string pending = run.stdin_text.value_or("");
  size_t sent = 0;
  if (in_w) {
    ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    // An empty text, unlike none, gets a pipe; closing it at once gives the child end of file.
    if (pending.empty()) in_w.reset();
  }
  // Real time: poll(2) below waits on it.
  auto& clock = *base::Clock::system();
  auto deadline = clock.now() + run.timeout;
  bool out_open = true, err_open = true;
  char buf[16384];
  // A background process that inherited the pipes keeps this loop going after the child itself has
  // exited.
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    pollfd pf[3];
    int n = 0;
    int io = -1, ie = -1, iw = -1;
    if (out_open) { pf[n] = {out_r.get(), POLLIN, 0}; io = n++; }
    if (err_open) { pf[n] = {err_r.get(), POLLIN, 0}; ie = n++; }
    if (in_w) { pf[n] = {in_w.get(), POLLOUT, 0}; iw = n++; }
    int pr = ::poll(pf, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    auto drain = [&](int idx, const UniqueFd& fd, std::string& into, bool& open) {
      if (idx < 0 || !(pf[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) { open = false; return; }
      // Past the cap the bytes are still read, so the child does not block: with a cap of 1000, a
      // first read of 16384 appends 1000 and later ones nothing.
      size_t room = run.max_output > into.size() ? run.max_output - into.size() : 0;
      into.append(buf, std::min<size_t>(room, static_cast<size_t>(got)));
    };
    drain(io, out_r, res.out, out_open);
    drain(ie, err_r, res.err, err_open);
    if (iw >= 0 && (pf[iw].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write_no_sigpipe(in_w.get(), pending.data() + sent, pending.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      // A child that stopped reading is no failure of the run: the rest counts as sent, the pipe
      // closes and output is still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) sent = pending.size();
      if (sent >= pending.size()) in_w.reset();
    }
  }
  in_w.reset();
  if (res.timed_out) {
    (void)child.signal_group(SIGKILL);
    (void)child.wait_blocking();
    return res;
  }
  // Both pipes closed: the child is ending; bound the wait for its exit as well.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  // The time left may already be negative here; clamped to zero, it still lets a finished child be
  // reaped.
  auto st = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!st) return res;
  if (!*st) {
    (void)child.signal_group(SIGKILL);
    (void)child.wait_blocking();
    res.timed_out = true;
    return res;
  }
  res.code = (*st)->code;
  res.signal = (*st)->signal;
  return res;
}

}  // namespace platform::services
