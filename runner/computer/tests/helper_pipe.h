#pragma once
// The built executable in its helper mode, with pipes on its standard input
// and output. Every read has a deadline.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/process.h"

namespace runner::computer::testing {

class HelperPipe {
 public:
  // The scripted desktop (TAVIK_COMPUTER_FAKE) is only in the test variant of the executable.
  static std::filesystem::path exe(bool fake_desktop) {
    const char* b = std::getenv("CORVANE_BUILD_DIR");
    return std::filesystem::path(b ? b : ".") / "corvane_host" / (fake_desktop ? "corvane-host-test" : "corvane-host");
  }

  explicit HelperPipe(const std::map<std::string, std::string>& env) {
    bool fake = env.count("TAVIK_COMPUTER_FAKE") && !env.at("TAVIK_COMPUTER_FAKE").empty();
    base::process::Command cmd(exe(fake).string());
    cmd.arg("__computer").stdin_from(base::process::Stdio::kPipe).stdout_to(base::process::Stdio::kPipe);
    // An empty value removes the variable, as for the tests' other children:
    // the apps the helper opens inherit its environment.
    for (const auto& [k, v] : env) {
      if (v.empty()) cmd.env_remove(k);
      else cmd.env(k, v);
    }
    auto c = base::process::spawn(cmd);
    if (!c) return;
    child_ = std::move(*c);
    pid_ = child_.pid();
    to_ = child_.take_stdin_fd().release();
    from_ = child_.take_stdout_fd().release();
  }
  ~HelperPipe() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      (void)child_.kill();
      (void)child_.wait_blocking();
    }
  }
  bool started() const { return pid_ > 0; }
  bool send(const std::string& s) { return ::write(to_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
  bool send_json(const nlohmann::json& j) { return send(j.dump() + "\n"); }
  void close_input() {
    ::close(to_);
    to_ = -1;
  }
  // The next reply line, or none at the end of output or after `bound`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // A request and its reply.
  std::optional<nlohmann::json> ask(const nlohmann::json& request, std::chrono::milliseconds bound) {
    if (!send_json(request)) return std::nullopt;
    return next(bound);
  }
  bool eof() const { return eof_; }
  const std::string& rest() const { return buf_; }
  int exit_code() {
    auto st = child_.wait_blocking();
    pid_ = -1;
    return st && st->code ? *st->code : -1;
  }

 private:
  base::process::Child child_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace runner::computer::testing
