#include "testing/fakes/peer_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/process/process.h"

extern char** environ;

namespace corvane_testing {

struct PeerProcess::Impl {
  base::process::Child child;
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_buf;
  bool out_eof = false;
  std::vector<std::string> transcript;
  mutable std::mutex err_mu;
  std::string err_text;
  std::thread err_thread;
  std::atomic<bool> stop_err{false};
  std::atomic<bool> err_eof{false};
  std::optional<int> status;
};

namespace {

std::string name_of(const std::string& kv) { return kv.substr(0, kv.find('=')); }

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = name_of(kv);
    bool drop = false;
    for (const auto& u : unset) drop = drop || u == name;
    for (const auto& s : set) drop = drop || name_of(s) == name;
    if (!drop) env.push_back(std::move(kv));
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

PeerProcess::PeerProcess(const PeerSpec& spec) : impl_(std::make_unique<Impl>()) {
  if (spec.argv.empty()) throw std::runtime_error("peer process: empty argv");
  base::process::Command cmd(spec.argv[0]);
  cmd.args(std::vector<std::string>(spec.argv.begin() + 1, spec.argv.end())).env_clear();
  for (const auto& kv : spec.env)
    if (auto eq = kv.find('='); eq != std::string::npos) cmd.env(kv.substr(0, eq), kv.substr(eq + 1));
  if (!spec.cwd.empty()) cmd.cwd(spec.cwd);
  using base::process::Stdio;
  cmd.stdin_from(Stdio::kPipe).stdout_to(Stdio::kPipe).stderr_to(Stdio::kPipe).new_process_group();
  auto child = base::process::spawn(cmd);
  if (!child) throw std::runtime_error("spawn " + spec.argv[0] + ": " + child.error().message());
  impl_->child = std::move(*child);
  impl_->pid = impl_->child.pid();
  impl_->in = impl_->child.take_stdin_fd().release();
  impl_->out = impl_->child.take_stdout_fd().release();
  impl_->err = impl_->child.take_stderr_fd().release();
  // A child that writes much to stderr must never block on it.
  impl_->err_thread = std::thread([impl = impl_.get()] {
    char buf[8192];
    // Polls so that a grandchild still holding the pipe cannot keep the thread alive.
    while (!impl->stop_err) {
      pollfd p{impl->err, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(impl->err, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        impl->err_eof = true;
        return;
      }
      std::lock_guard lock(impl->err_mu);
      impl->err_text.append(buf, static_cast<size_t>(n));
    }
  });
}

PeerProcess::~PeerProcess() {
  kill_group();
  wait(std::chrono::milliseconds(5000));
  close_stdin();
  if (impl_->out >= 0) close(impl_->out);
  impl_->stop_err = true;
  if (impl_->err_thread.joinable()) impl_->err_thread.join();
  if (impl_->err >= 0) close(impl_->err);
}

int PeerProcess::pid() const { return impl_->pid; }

bool PeerProcess::write_line(const std::string& line) {
  if (impl_->in < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(impl_->in, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void PeerProcess::close_stdin() {
  if (impl_->in >= 0) close(impl_->in);
  impl_->in = -1;
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = impl_->out_buf.find('\n'); nl != std::string::npos) {
      std::string line = impl_->out_buf.substr(0, nl);
      impl_->out_buf.erase(0, nl + 1);
      return line;
    }
    if (impl_->out_eof) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{impl_->out, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = read(impl_->out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      impl_->out_eof = true;
      if (!impl_->out_buf.empty()) {  // a last line without "\n"
        std::string line;
        line.swap(impl_->out_buf);
        return line;
      }
      return std::nullopt;
    }
    impl_->out_buf.append(buf, static_cast<size_t>(got));
  }
}

std::optional<nlohmann::json> PeerProcess::read_json_until(const std::function<bool(const nlohmann::json&)>& match,
                                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    impl_->transcript.push_back(*line);
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (!value.is_discarded() && match(value)) return value;
  }
}

const std::vector<std::string>& PeerProcess::transcript() const { return impl_->transcript; }

std::string PeerProcess::stderr_text() const {
  std::lock_guard lock(impl_->err_mu);
  return impl_->err_text;
}

std::optional<int> PeerProcess::wait(std::chrono::milliseconds timeout) {
  if (impl_->status || impl_->pid <= 0) return impl_->status;
  auto st = impl_->child.wait_for(timeout);
  if (!st || !*st) return std::nullopt;
  impl_->status = (*st)->code ? *(*st)->code : 128 + (*st)->signal;
  // Let the drainer take what the child wrote before it exited; a grandchild
  // holding the pipe open only costs the bound.
  auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!impl_->err_eof && std::chrono::steady_clock::now() < drain_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return impl_->status;
}

void PeerProcess::kill_group() {
  if (impl_->pid > 0 && !impl_->status) (void)impl_->child.signal_group(SIGKILL);
}

}  // namespace corvane_testing
