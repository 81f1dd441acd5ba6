#pragma once
// Helpers of the daemon tests: a temporary runner home, the real `corvane-host
// daemon` as a child process, a background Asio runtime, raw HTTP requests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "testing/support/support.h"

extern char** environ;

namespace tavik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane_testing::read_file;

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
  return fs::path(b ? b : ".") / "host" / "corvane-host";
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
    std::vector<std::string> argv_s = {host_exe().string(), "daemon"};
    for (auto& a : args) argv_s.push_back(a);
    std::map<std::string, std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string kv = *p;
      auto eq = kv.find('=');
      e[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    e["TAVIK_HOME"] = h.home.string();
    e.erase("TAVIK_LOCAL_TOKEN");
    e.erase("TAVIK_PORT");
    for (auto& [k, v] : env) {
      if (v)
        e[k] = *v;
      else
        e.erase(k);
    }
    std::vector<std::string> env_s;
    for (auto& [k, v] : e) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing of the test process's own (so the daemon's descriptors are all its own).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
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
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited_;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  fs::path home_, out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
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

}  // namespace tavik::testing
