/*
 * Serves canned HTTP replies from a background thread that starts with the object and is joined
 * when it is destroyed. Tests register replies by path at any time; the thread reads one request,
 * records its path and agent, copies the matching reply and sends it before accepting the next
 * connection. The routes and the recorded requests are shared between the threads under one mutex.
 */
#pragma once
// A release location on 127.0.0.1 for the self-update tests: fixed replies by
// path, one connection at a time, every read bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runner::update::testing {

// A release location on 127.0.0.1: path -> raw reply head and body.
class ReleaseServer {
 public:
  struct Reply {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    // When non-zero: a body of this many bytes made as it is sent, never held;
    // without `declared` it has no Content-Length and ends with the connection.
    std::uint64_t generated = 0;
    bool declared = true;
  };
  ReleaseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at zero, so the kernel chose a free one; getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    // The flag alone cannot wake a thread blocked in accept; shutting down the listening socket
    // makes accept fail, so serve() returns and the join can finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void route(const std::string& path, Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::move(r);
  }
  void ok(const std::string& path, const std::string& body) { route(path, {"HTTP/1.1 200 OK", body}); }
  void generated(const std::string& path, std::uint64_t size, bool declared) {
    route(path, {"HTTP/1.1 200 OK", "", size, declared});
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::string last_agent() {
    std::lock_guard<std::mutex> l(mu_);
    return agent_;
  }
  std::uint16_t port = 0;

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A timeout, error or early close ends the read, and whatever arrived is still answered.
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
      // Without a space the path is empty.
      std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      Reply r{"HTTP/1.1 404 Not Found", "missing"};
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(path);
        auto ua = req.find("User-Agent: ");
        if (ua != std::string::npos) agent_ = req.substr(ua + 12, req.find("\r\n", ua) - ua - 12);
        // Copied under the lock, so a slow send does not block route() or requests().
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      std::uint64_t length = r.generated ? r.generated : r.body.size();
      std::string out = r.head;
      if (!r.generated || r.declared) out += "\r\nContent-Length: " + std::to_string(length);
      out += "\r\nConnection: close\r\n\r\n" + r.body;
      bool open = send_all(c, out);
      std::string chunk(64u << 10, 'x');
      for (std::uint64_t left = r.generated; open && left > 0;) {
        // Trims the last chunk: 150000 bytes go out as 65536, 65536 and 18928.
        if (left < chunk.size()) chunk.resize(left);
        open = send_all(c, chunk);
        left -= chunk.size();
      }
      ::close(c);
    }
  }
  static bool send_all(int c, const std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a client hanging up into a failed send instead of a SIGPIPE that would
      // kill the test process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  std::string agent_;
};

}  // namespace runner::update::testing
