#pragma once
// The scripted fake hub as a child process, and a free loopback port for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "runner/daemon/tests/support.h"
#include "base/files/env.h"

namespace runner::testing {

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
    // `prefix` runs the hub under another command (which ends by exec'ing it).
    std::vector<std::string> argv = prefix;
    for (std::string a : {fake_hub_exe().string(), std::to_string(port), code, token, std::to_string(limit),
                          std::to_string(advertise)})
      argv.push_back(std::move(a));
    base::process::Command cmd(argv[0]);
    cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    base::files::UniqueFd out = base::files::open_file(out_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cmd.stdin_from(base::process::Stdio::kPipe).stdout_to_fd(out.get());
    auto c = base::process::spawn(cmd);
    if (!c) throw std::runtime_error("spawn the fake hub: " + c.error().message());
    child_ = std::move(*c);
    pid_ = child_.pid();
    in_ = child_.take_stdin_fd().release();
  }
  ~FakeHub() { kill9(); }
  pid_t pid() const { return pid_; }
  void kill9() {
    if (pid_ <= 0) return;
    (void)child_.kill();
    (void)child_.wait_blocking();
    pid_ = -1;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string out() const { return read_file(out_); }
  // The bound only ends a wait that failed: a hub started among a loaded
  // sanitizer run's tests may take seconds to print its first line.
  bool saw(const std::string& text, std::chrono::milliseconds bound = 30s) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, bound);
  }
  void send(const std::string& frame) {
    std::string l = frame + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  fs::path out_;
  base::process::Child child_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// A child process with its output in a file, killed at the end of the scope.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& out) {
    base::process::Command cmd(args.at(0));
    cmd.args(std::vector<std::string>(args.begin() + 1, args.end()));
    base::files::UniqueFd log = base::files::open_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cmd.stdin_from(base::process::Stdio::kNull).stdout_to_fd(log.get()).stderr_to_fd(log.get());
    if (auto c = base::process::spawn(cmd)) {
      child_ = std::move(*c);
      pid_ = child_.pid();
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    (void)child_.kill();
    (void)child_.wait_blocking();
  }
  pid_t pid() const { return pid_; }

 private:
  base::process::Child child_;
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

// A test CA and a certificate for "localhost" signed by it.
inline void make_certs(const fs::path& dir) {
  std::string d = dir.string();
  std::string cmd = "cd '" + d + "' && " +
                    "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=link-test-ca "
                    "-days 2 && "
                    "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost && "
                    "printf 'subjectAltName=DNS:localhost\\n' > ext && "
                    "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                    "-extfile ext && "
                    "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=other-ca "
                    "-days 2";
  ASSERT_EQ(std::system((cmd + " >certs.log 2>&1").c_str()), 0) << read_file(dir / "certs.log");
}

}  // namespace runner::testing
