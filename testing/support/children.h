#pragma once
// Children of tests that run a desktop or a bus (Xvfb, dbus-daemon, a window,
// a keyring), started through base::process: each in a process group of its
// own, output sent away (or its standard output a pipe, for a server that
// prints where it listens), the whole group ended with its owner (SIGTERM,
// then SIGKILL after 3 s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/process/process.h"
#include "testing/support/support.h"

namespace corvane_testing {

using namespace std::chrono_literals;

// Variables to set; an empty value removes the variable.
using ChildEnv = std::map<std::string, std::string>;

// The command for `args` with this process's environment changed by `env`.
inline base::process::Command child_command(const std::vector<std::string>& args, const ChildEnv& env) {
  base::process::Command cmd(args.at(0));
  cmd.args(std::vector<std::string>(args.begin() + 1, args.end()));
  for (const auto& [k, v] : env) {
    if (v.empty()) cmd.env_remove(k);
    else cmd.env(k, v);
  }
  return cmd;
}

// A child; `in_fd` becomes its standard input (else /dev/null). With
// `piped_stdout` its standard output is a pipe (`take_stdout`), else /dev/null.
struct GroupChild {
  pid_t pid = -1;
  base::process::Child child;
  GroupChild() = default;
  GroupChild(std::vector<std::string> args, const ChildEnv& env, int in_fd = -1, bool piped_stdout = false) {
    auto cmd = child_command(args, env);
    if (in_fd >= 0) cmd.stdin_from_fd(in_fd);
    else cmd.stdin_from(base::process::Stdio::kNull);
    cmd.stdout_to(piped_stdout ? base::process::Stdio::kPipe : base::process::Stdio::kNull);
    cmd.stderr_to(base::process::Stdio::kNull).new_process_group();
    auto c = base::process::spawn(cmd);
    if (!c) return;
    child = std::move(*c);
    pid = child.pid();
  }
  GroupChild(GroupChild&& o) noexcept : pid(std::exchange(o.pid, -1)), child(std::move(o.child)) {}
  GroupChild& operator=(GroupChild&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(child, o.child);
    return *this;
  }
  ~GroupChild() { stop(); }
  // Waits up to `bound` for the child to end (reaping it); true when it did.
  bool wait_for(std::chrono::milliseconds bound) {
    if (pid <= 0) return true;
    auto st = child.wait_for(bound);
    if (!st || !*st) return false;
    pid = -1;
    return true;
  }
  // Its standard output, when started with `piped_stdout`; once.
  int take_stdout() { return child.take_stdout_fd().release(); }
  void stop() {
    if (pid <= 0) return;
    (void)child.signal_group(SIGTERM);
    // The leader is left unreaped until the rest of its group has its
    // SIGKILL: a reaped leader frees the group's id, which a busy machine
    // soon gives to another test's new group (an openbox that then died).
    auto deadline = std::chrono::steady_clock::now() + 3s;
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < deadline) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
      ::poll(nullptr, 0, 10);
    }
    (void)child.signal_group(SIGKILL);
    (void)child.wait_blocking();
    pid = -1;
  }
};

// Reads one line a child writes on descriptor 3 (Xvfb's display number,
// dbus-daemon's address).
inline std::string first_line(int fd, std::chrono::milliseconds bound) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c[256];
    ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) break;
    out.append(c, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto nl = out.find('\n');
  return nl == std::string::npos ? std::string() : out.substr(0, nl);
}

// What `run_captured` saw: the exit code (128 + the signal for one ended by a
// signal; -1 when it could not start or was killed at the deadline) and its
// standard output and error, merged in the order written.
struct Captured {
  int code = -1;
  bool timed_out = false;
  std::string output;
};

// Runs `cmd` with standard input /dev/null and its output captured, killed
// (its whole group, when it leads one) once `bound` passes.
inline Captured run_captured(base::process::Command cmd, std::chrono::milliseconds bound) {
  Captured r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.output = "pipe: " + base::Error::from_errno(errno).message();
    return r;
  }
  cmd.stdin_from(base::process::Stdio::kNull).stdout_to_fd(p[1]).stderr_to_fd(p[1]);
  auto child = base::process::spawn(cmd);
  ::close(p[1]);
  if (!child) {
    ::close(p[0]);
    r.output = "spawn " + cmd.program() + ": " + child.error().message();
    return r;
  }
  auto end = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      (void)(cmd.creates_process_group() ? child->signal_group(SIGKILL) : child->kill());
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    int n = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (n <= 0) continue;
    ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(got));
  }
  ::close(p[0]);
  auto st = child->wait_blocking();
  if (!r.timed_out && st) r.code = st->code ? *st->code : 128 + st->signal;
  return r;
}

// Starts Xvfb on a free display; its name (":N"), or "" when it did not start.
// It keeps its state while it runs, as a desktop's X server does: by default
// Xvfb resets when its last client leaves, wiping the root window's
// properties, among them the accessibility bus's address that
// at-spi-bus-launcher leaves there (its first client), which Qt 5 apps read.
inline std::string start_xvfb(GroupChild& xvfb) {
  xvfb = GroupChild({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, {}, -1,
                    true);
  if (xvfb.pid <= 0) return "";
  std::string num = first_line(xvfb.take_stdout(), 10s);
  return num.empty() ? "" : ":" + num;
}

}  // namespace corvane_testing
