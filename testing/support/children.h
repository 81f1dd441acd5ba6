#pragma once
// Children of tests that run a desktop or a bus (Xvfb, dbus-daemon, a window,
// a keyring): each in a process group of its own, output sent away, the
// whole group ended with its owner (SIGTERM, then SIGKILL after 3 s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/support.h"

extern char** environ;

namespace corvane_testing {

using namespace std::chrono_literals;

// Variables to set; an empty value removes the variable.
using ChildEnv = std::map<std::string, std::string>;

// A child; `in_fd` becomes its standard input (else /dev/null), `fd3` its
// descriptor 3 (a pipe it names itself on).
struct GroupChild {
  pid_t pid = -1;
  GroupChild() = default;
  GroupChild(std::vector<std::string> args, const ChildEnv& env, int fd3 = -1, int in_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (!v.empty()) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (::posix_spawnp(&pid, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
  }
  GroupChild(GroupChild&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  GroupChild& operator=(GroupChild&& o) noexcept {
    std::swap(pid, o.pid);
    return *this;
  }
  ~GroupChild() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    bool gone = corvane_testing::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 3s, 20ms);
    ::kill(-pid, SIGKILL);
    if (!gone) ::waitpid(pid, nullptr, 0);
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

// Starts Xvfb on a free display; its name (":N"), or "" when it did not start.
inline std::string start_xvfb(GroupChild& xvfb) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  xvfb = GroupChild({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, fds[1]);
  ::close(fds[1]);
  std::string num = first_line(fds[0], 10s);
  return num.empty() ? "" : ":" + num;
}

}  // namespace corvane_testing
