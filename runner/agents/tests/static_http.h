#pragma once
// A loopback HTTP/1.1 server answering fixed paths, for the release look-ups:
// one request per connection, GET only, read with a bound. Every request path
// is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/loopback.h"

namespace runner::agents::testutil {

class StaticHttp {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when not empty
  };

  explicit StaticHttp(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    auto l = corvane_testing::listen_loopback(64);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~StaticHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    std::lock_guard lk(m_);
    return paths_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lk(m_);
      paths_.push_back(path);
    }
    Reply r{404, "not found", ""};
    if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                       std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    std::string all = head + "\r\n" + r.body;
    (void)::write(c, all.data(), all.size());
  }

  std::map<std::string, Reply> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> paths_;
};

}  // namespace runner::agents::testutil
