#pragma once
// Helpers of the daemon tests: a temporary runner home, the real `corvane-host
// daemon` as a child process, a background Asio runtime, raw HTTP requests and
// a raw WebSocket client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/files/env.h"
#include "base/process/process.h"
#include "testing/support/support.h"

extern char** environ;

namespace runner::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane_testing::read_file;

// The resident memory of process `pid` in KiB; -1 when it cannot be read.
inline long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Polls `cond` every 10 ms for at most `bound`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5000ms) {
  return corvane_testing::eventually(cond, bound, 10ms);
}

struct TempHome {
  TempHome() {
    home = root / "home";
    fs::create_directories(home);
    write_config(R"({"port": 0})");
  }
  void write_config(const std::string& text) const { std::ofstream(home / "config.json") << text; }
  corvane_testing::TempDir dir{"tavik-daemon-test"};
  fs::path root = dir.path(), home;
};

// The shipped executable; CORVANE_TEST_HOST_EXE names another (the test variant
// with the scripted desktop) for the tests that need it.
inline fs::path host_exe() {
  if (const char* t = std::getenv("CORVANE_TEST_HOST_EXE"); t && *t) return t;
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".") / "corvane_host" / "corvane-host";
}

// One `corvane-host daemon` child with its output in files.
class DaemonProcess {
 public:
  DaemonProcess(const TempHome& h, std::vector<std::string> args = {},
                std::map<std::string, std::optional<std::string>> env = {})
      : home_(h.home) {
    static int n = 0;
    out_ = h.root / ("out" + std::to_string(++n));
    err_ = h.root / ("err" + std::to_string(n));
    base::process::Command cmd(host_exe().string());
    cmd.arg("daemon").args(args);
    cmd.env("TAVIK_HOME", h.home.string()).env_remove("TAVIK_LOCAL_TOKEN").env_remove("TAVIK_PORT");
    for (auto& [k, v] : env) {
      if (v)
        cmd.env(k, *v);
      else
        cmd.env_remove(k);
    }
    // Nothing of the test process's own reaches it (base::process closes the
    // rest), so the daemon's descriptors are all its own.
    base::files::UniqueFd out = base::files::open_file(out_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::files::UniqueFd err = base::files::open_file(err_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cmd.stdin_from(base::process::Stdio::kNull).stdout_to_fd(out.get()).stderr_to_fd(err.get());
    if (auto c = base::process::spawn(cmd)) {
      child_ = std::move(*c);
      pid_ = child_.pid();
    }
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      (void)child_.kill();
      (void)child_.wait_blocking();
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // Waits until `daemon.json` names this process; false when it exits first or
  // the bound passes.
  bool wait_ready(std::chrono::milliseconds bound = 20000ms) {
    return eventually([&] {
      if (poll_exit()) return true;
      auto text = read_file(home_ / "daemon.json");
      return text.find("\"pid\":" + std::to_string(pid_) + ",") != std::string::npos &&
             out().find('\n') != std::string::npos;
    }, bound) && !exited_;
  }
  // The exit status once the process ended within `bound`; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = 20000ms) {
    eventually([&] { return poll_exit(); }, bound);
    if (!exited_) return std::nullopt;
    return status_;
  }
  bool poll_exit() {
    if (exited_) return true;
    auto st = child_.try_wait();
    if (!st) {
      exited_ = true;  // gone and not ours to wait for: nothing left to signal
    } else if (*st) {
      exited_ = true;
      status_ = (*st)->code ? *(*st)->code : 128 + (*st)->signal;
    }
    return exited_;
  }
  void signal(int sig) { (void)child_.signal(sig); }

 private:
  fs::path home_, out_, err_;
  base::process::Child child_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Whether `request` (a whole HTTP/1.1 request) sent to 127.0.0.1:`port` is
// answered with a response starting with `status` (e.g. "HTTP/1.1 200") within
// about a second. Plain sockets: their time limits hold, where Asio's blocking
// reads would wait on past them.
inline bool http_answers(std::uint16_t port, const std::string& request, const std::string& status) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.starts_with(status);
}

// Whether the peer has closed `fd` (end of stream or a reset), without waiting.
inline bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A WebSocket client on a plain blocking socket, writing raw (masked) frames and
// reading the server's frames; every read has a deadline.
class RawWs {
 public:
  RawWs(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    send("GET /ws?token=" + token +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    while (ok_ && buf_.find("\r\n\r\n") == std::string::npos) ok_ = fill();
    if (ok_) {
      ok_ = buf_.rfind("HTTP/1.1 101", 0) == 0;
      buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    }
  }
  ~RawWs() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Whether the server ended the connection (rather than a read's deadline passing).
  bool peer_ended() const { return peer_ended_; }

  void send(const std::string& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  // One masked frame; `first` is the whole first byte (FIN, RSV, opcode).
  void frame(std::uint8_t first, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    send(f);
  }
  void request(const std::string& id) {
    frame(0x81, R"({"type":"request","id":")" + id + R"(","method":"ping","params":{}})");
  }

  struct Frame {
    int opcode = -1;  // -1: the connection ended (or the deadline passed)
    std::string payload;
  };
  Frame next() {
    for (;;) {
      if (buf_.size() >= 2) {
        std::size_t len = static_cast<std::uint8_t>(buf_[1]) & 0x7F, hdr = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (std::size_t(std::uint8_t(buf_[2])) << 8) | std::uint8_t(buf_[3]);
          hdr = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | std::uint8_t(buf_[i]);
          hdr = 10;
        }
        if (len < 126 || hdr > 2) {
          if (buf_.size() >= hdr + len) {
            Frame f{buf_[0] & 0x0F, buf_.substr(hdr, len)};
            buf_.erase(0, hdr + len);
            return f;
          }
        }
      }
      if (!fill()) return {};
    }
  }
  // The close code of the next close frame, skipping other frames; -1 for none.
  int close_code() {
    for (;;) {
      auto f = next();
      if (f.opcode == -1) return -1;
      if (f.opcode != 0x8) continue;
      if (f.payload.size() < 2) return 0;
      return (std::uint8_t(f.payload[0]) << 8) | std::uint8_t(f.payload[1]);
    }
  }

 private:
  bool fill() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peer_ended_ = true;
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool peer_ended_ = false;
  std::string buf_;
};

// A small multi-threaded runtime for the async client in synchronous tests.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Throws when `a` has not finished within `bound`; the promise is shared so
  // that a late finish has something to write to.
  template <typename T>
  T run(boost::asio::awaitable<T> a, std::chrono::milliseconds bound = 60s) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(
        io_,
        [a = std::move(a), p]() mutable -> boost::asio::awaitable<void> {
          try {
            p->set_value(co_await std::move(a));
          } catch (...) {
            p->set_exception(std::current_exception());
          }
        },
        boost::asio::detached);
    if (f.wait_for(bound) != std::future_status::ready)
      throw std::runtime_error("the coroutine did not finish within " + std::to_string(bound.count()) + " ms");
    return f.get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace runner::testing
