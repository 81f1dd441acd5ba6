#pragma once
// The built executable in its helper mode, with pipes on its standard input
// and output. Every read has a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tavik::computer::testing {

class HelperPipe {
 public:
  // The scripted desktop (TAVIK_COMPUTER_FAKE) is only in the test variant of the executable.
  static std::filesystem::path exe(bool fake_desktop) {
    const char* b = std::getenv("CORVANE_BUILD_DIR");
    return std::filesystem::path(b ? b : ".") / "host" / (fake_desktop ? "corvane-host-test" : "corvane-host");
  }

  explicit HelperPipe(const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = exe(env.count("TAVIK_COMPUTER_FAKE") && !env.at("TAVIK_COMPUTER_FAKE").empty()).string(), mode = "__computer";
    char* argv[] = {prog.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HelperPipe() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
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
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace tavik::computer::testing
