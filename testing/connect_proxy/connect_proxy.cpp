#include "testing/connect_proxy/connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/base64.h"

namespace corvane_testing {

struct ConnectProxy::State {
  int listener = -1;
  mutable std::mutex m;
  Script script;
  std::vector<Connect> connects;
  std::vector<int> fds;  // open connections, shut down when the proxy goes
  std::vector<std::thread> threads;
  bool stopping = false;
};

namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The request head up to its blank line (bounded), and whatever came after it.
bool read_head(int fd, std::string& head, std::string& rest) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    if (size_t end = buf.find("\r\n\r\n"); end != std::string::npos) {
      head = buf.substr(0, end + 4);
      rest = buf.substr(end + 4);
      return true;
    }
    if (buf.size() > kMaxRequestHead) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> header(const std::string& head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string_view line(head.data() + start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = end;
  }
  return std::nullopt;
}

int connect_loopback(const std::string& target, bool any_host) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (any_host) host = "127.0.0.1";
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

void pump(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!write_all(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

void track(ConnectProxy::State& s, int fd) {
  std::lock_guard lk(s.m);
  if (s.stopping) ::shutdown(fd, SHUT_RDWR);
  s.fds.push_back(fd);
}

void forget(ConnectProxy::State& s, int fd) {
  std::lock_guard lk(s.m);
  s.fds.erase(std::remove(s.fds.begin(), s.fds.end(), fd), s.fds.end());
  ::close(fd);
}

void answer(ConnectProxy::State& s, size_t index, int fd, int status, std::string_view text) {
  {
    std::lock_guard lk(s.m);
    s.connects[index].status = status;
  }
  write_all(fd, text);
}

void serve(std::shared_ptr<ConnectProxy::State> s, int fd) {
  std::string head, rest;
  if (!read_head(fd, head, rest)) return forget(*s, fd);
  ConnectProxy::Script script;
  size_t index = 0;
  std::string target;
  {
    std::lock_guard lk(s->m);
    script = s->script;
    std::string line = head.substr(0, head.find("\r\n"));
    ConnectProxy::Connect c;
    if (line.rfind("CONNECT ", 0) == 0) {
      size_t sp = line.find(' ', 8);
      c.target = line.substr(8, sp == std::string::npos ? std::string::npos : sp - 8);
    }
    c.authorization = header(head, "Proxy-Authorization");
    target = c.target;
    index = s->connects.size();
    s->connects.push_back(std::move(c));
  }
  std::optional<std::string> auth = header(head, "Proxy-Authorization");
  if (target.empty()) {
    answer(*s, index, fd, 405, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
  } else if (script.silent) {
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  } else if (script.hang_up) {
    ::shutdown(fd, SHUT_RDWR);
  } else if (script.refuse_status) {
    answer(*s, index, fd, script.refuse_status,
           "HTTP/1.1 " + std::to_string(script.refuse_status) + " Refused\r\nContent-Length: 7\r\n\r\nrefused");
  } else if (script.credentials && auth != "Basic " + base::base64::encode(*script.credentials)) {
    answer(*s, index, fd, 407,
           "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
           "Content-Length: 0\r\n\r\n");
  } else if (!script.after_yes.empty()) {
    answer(*s, index, fd, 200, "HTTP/1.1 200 Connection Established\r\n\r\n" + script.after_yes);
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  } else if (script.oversized_head) {
    std::string big = "HTTP/1.1 200 Connection Established\r\n";
    while (big.size() < script.oversized_head) big += "X-Padding: " + std::string(1000, 'p') + "\r\n";
    answer(*s, index, fd, 200, big + "\r\n");
  } else if (int up = connect_loopback(target, script.any_host_to_loopback); up < 0) {
    answer(*s, index, fd, 502, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  } else {
    track(*s, up);
    answer(*s, index, fd, 200, "HTTP/1.1 200 Connection Established\r\n\r\n");
    if (rest.empty() || write_all(up, rest)) pump(fd, up);
    forget(*s, up);
  }
  forget(*s, fd);
}

}  // namespace

ConnectProxy::ConnectProxy() : s_(std::make_shared<State>()) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) throw std::runtime_error("connect proxy: no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    throw std::runtime_error("connect proxy: cannot listen");
  }
  s_->listener = l;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([s = s_] {
    for (;;) {
      int fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lk(s->m);
      if (s->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      s->fds.push_back(fd);
      s->threads.emplace_back(serve, s, fd);
    }
  });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lk(s_->m);
    s_->stopping = true;
    for (int fd : s_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(s_->listener, SHUT_RDWR);  // wakes the blocking accept
  acceptor_.join();
  ::close(s_->listener);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s_->m);
    threads.swap(s_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ConnectProxy::url_with(const std::string& user_info) const {
  return "http://" + user_info + "@127.0.0.1:" + std::to_string(port_);
}

void ConnectProxy::set_script(Script script) {
  std::lock_guard lk(s_->m);
  s_->script = std::move(script);
}

std::vector<ConnectProxy::Connect> ConnectProxy::connects() const {
  std::lock_guard lk(s_->m);
  return s_->connects;
}

}  // namespace corvane_testing
