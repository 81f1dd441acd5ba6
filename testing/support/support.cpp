/*
 * Makes and removes scratch directories, changes environment variables and puts them back, reads
 * whole files and opens a loopback listener. EnvScope stacks one ScopedEnv per change, each
 * holding the value it found, so popping from the top restores the environment. Failures show in
 * different ways: the directory code throws, reads give nothing or an empty string, and the
 * listener keeps fd -1.
 */
#include "testing/support/support.h"
#include "testing/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <chrono>

namespace corvane_testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& stem) {
  // mkdtemp replaces the six X's in place, so it needs this writable string, which afterwards
  // holds the real path.
  std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // A peer's grandchild (codex's native binary under its node wrapper) can still be
  // writing its databases here for a moment after the test ended it; remove_all then
  // stops at the first directory that filled again, so try until the tree is gone.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The error_code overloads keep a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!fs::exists(path_, ec) || std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path TempDir::write(const std::string& name, const std::string& body, int mode) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  {
    // The block closes the file before its mode changes, so a read-only mode such as 0400 can
    // still be written here.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << body;
    if (!out.flush()) throw std::runtime_error("write " + p.string() + " failed");
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* o = ::getenv(name_.c_str())) old_ = o;
  set(value);
}

void ScopedEnv::set(const std::optional<std::string>& value) {
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() { set(old_); }

// A vector does not promise back-to-front destruction, which two changes to one variable depend
// on, so the pops are explicit.
EnvScope::~EnvScope() {
  while (!changes_.empty()) changes_.pop_back();
}

void EnvScope::set(std::string name, std::optional<std::string> value) {
  changes_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
}

std::optional<std::string> try_read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_file(const fs::path& p) { return try_read_file(p).value_or(std::string()); }

long proc_status_kib(int pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  // The field must start the line; atol then skips the padding and stops at the unit, so "VmRSS:
  // 5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

LoopbackListener listen_loopback(int backlog) {
  LoopbackListener out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0 here, so bind picks a free one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.port = ntohs(a.sin_port);
  return out;
}

}  // namespace corvane_testing
