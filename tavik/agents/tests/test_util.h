#pragma once
// Small helpers for the agents tests: a temporary directory, a temporary
// runner home, and running a coroutine to completion on a fresh io_context.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <type_traits>

namespace tavik::agents::testutil {

class TempDir {
 public:
  explicit TempDir(const char* stem = "agents") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& body, int mode = 0644) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << body;
    ::chmod((path_ / name).c_str(), mode);
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// TAVIK_HOME pointed at a fresh directory for the test's life.
class TempHome : public TempDir {
 public:
  TempHome() : TempDir("agents-home") { ::setenv("TAVIK_HOME", path().c_str(), 1); }
  ~TempHome() { ::unsetenv("TAVIK_HOME"); }
};

// Runs `make()` (a function returning an awaitable) on `io` until it completes.
template <typename F>
auto run(boost::asio::io_context& io, F make) {
  using T = typename decltype(make())::value_type;
  bool done = false;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    io.restart();
    while (!done) io.run_one_for(std::chrono::milliseconds(50));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); };
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    io.restart();
    while (!done) io.run_one_for(std::chrono::milliseconds(50));
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tavik::agents::testutil
