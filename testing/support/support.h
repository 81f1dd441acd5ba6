#pragma once
// Helpers every test binary links (`corvane_testsupport`): a temporary
// directory, an environment variable set for one scope, polling with a
// deadline, and reading a whole file.
//
// Thread safety: `TempDir` and `read_file` may be used from any thread;
// `ScopedEnv` changes the process environment and belongs on the test's own
// thread while no other thread reads the environment.
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane_testing {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `body` to `name` under the directory (parents made), mode `mode`.
  std::filesystem::path write(const std::string& name, const std::string& body, int mode = 0644) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with no value, unsets) one environment variable; the destructor
// puts back the old value, or unsets the variable when it had none.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again; the destructor still restores the original.
  void set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Any number of variables set during a test (or a fixture's life), each put
// back as it was, last change first, when the scope ends.
class EnvScope {
 public:
  EnvScope() = default;
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  void set(std::string name, std::optional<std::string> value);
  void set(std::string name, const char* value) {
    set(std::move(name), value ? std::optional<std::string>(value) : std::nullopt);
  }
  void unset(std::string name) { set(std::move(name), std::nullopt); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> changes_;
};

// Polls `pred` every `every` until it holds or `bound` (real time) passes;
// true when it held. Use as ASSERT_TRUE(eventually(...)) so a timeout fails.
// The default bound is wide: only a failing wait runs into it, and a loaded
// machine (the whole suite at once, sanitizers) can take seconds for a start.
template <typename F>
bool eventually(F&& pred, std::chrono::milliseconds bound = std::chrono::milliseconds(20000),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(pred());
}

// The future's value once it is ready. A test cannot go on past a future that
// never completes (the coroutine behind it still uses the test's frame), so
// after `bound` the process ends with a message naming `what`.
template <typename T>
T get_within(std::future<T>& f, std::chrono::milliseconds bound = std::chrono::milliseconds(60000),
             const char* what = "a coroutine the test waits for") {
  if (f.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "test support: %s did not complete within %lld ms\n", what,
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::abort();
  }
  return f.get();
}
template <typename T>
T get_within(std::future<T>&& f, std::chrono::milliseconds bound = std::chrono::milliseconds(60000),
             const char* what = "a coroutine the test waits for") {
  return get_within(f, bound, what);
}

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> try_read_file(const std::filesystem::path& p);

// A size field ("VmRSS:") of a process's /proc status in KiB; -1 when absent.
long proc_status_kib(int pid, const std::string& field);

}  // namespace corvane_testing
