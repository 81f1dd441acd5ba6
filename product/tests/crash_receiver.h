#pragma once
// A crash-report service on 127.0.0.1 for tests: every event posted to the
// store of project 42 is kept; `stall` keeps every connection open unanswered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/loopback.h"

namespace product::crash_tests {

using json = nlohmann::json;

inline const std::string kKey = "0123456789abcdef0123456789abcdef";

// Accepts reports on 127.0.0.1; `stall` keeps every connection open unanswered.
class Receiver {
 public:
  explicit Receiver(bool stall = false) : stall_(stall) {
    auto l = corvane_testing::listen_loopback(8);
    fd_ = l.fd;
    port = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string dsn() const { return "http://" + kKey + "@127.0.0.1:" + std::to_string(port) + "/42"; }
  std::vector<json> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // Stalled: whether the senders keep every held connection open (none closed its end yet).
  bool held_open() {
    std::lock_guard<std::mutex> l(mu_);
    for (int c : held_) {
      pollfd p{c, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    }
    return true;
  }
  std::uint16_t port = 0;

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stall_) {
        std::lock_guard<std::mutex> l(mu_);
        held_.push_back(c);
        continue;
      }
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        auto head = req.find("\r\n\r\n");
        if (head != std::string::npos && need == std::string::npos) {
          auto cl = req.find("Content-Length: ");
          need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
        }
      }
      // Kept before the answer: the sender may exit, and the test look, as soon as it has it.
      auto head = req.find("\r\n\r\n");
      if (head != std::string::npos && req.find("POST /api/42/store/") == 0) {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(json::parse(req.substr(head + 4), nullptr, false));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  bool stall_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<json> events_;
  std::vector<int> held_;
};

}  // namespace product::crash_tests
