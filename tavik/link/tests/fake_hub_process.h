#pragma once
// The scripted fake hub as a child process, and a free loopback port for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tavik/daemon/tests/support.h"

namespace tavik::testing {

inline fs::path fake_hub_exe() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".") / "testing" / "fake_hub" / "fake-hub";
}

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The fake hub as a child: its standard input is the test's script, its
// standard output a file the test follows.
class FakeHub {
 public:
  FakeHub(const fs::path& dir, std::uint16_t port, std::string code, std::string token, std::size_t limit = 0,
          std::uint64_t advertise = 0, std::vector<std::string> prefix = {}) {
    static int n = 0;
    out_ = dir / ("hub" + std::to_string(++n) + ".out");
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string exe = fake_hub_exe().string(), port_s = std::to_string(port), limit_s = std::to_string(limit),
                adv_s = std::to_string(advertise);
    // `prefix` runs the hub under another command (which ends by exec'ing it).
    std::vector<char*> argv;
    for (auto& a : prefix) argv.push_back(a.data());
    for (std::string* a : {&exe, &port_s, &code, &token, &limit_s, &adv_s}) argv.push_back(a->data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    in_ = p[1];
  }
  ~FakeHub() { kill9(); }
  pid_t pid() const { return pid_; }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string out() const { return read_file(out_); }
  bool saw(const std::string& text, std::chrono::milliseconds bound = 10s) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, bound);
  }
  void send(const std::string& frame) {
    std::string l = frame + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// A child process with its output in a file, killed at the end of the scope.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whether something listens on the port of the address (a dotted IPv4 text).
inline bool accepts(std::uint16_t port, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tavik::testing
