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

#include <gtest/gtest.h>

#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

namespace runner::agents::testutil {

class TempDir : public corvane_testing::TempDir {
 public:
  explicit TempDir(const char* stem = "agents") : corvane_testing::TempDir(stem) {}
};

// TAVIK_HOME pointed at a fresh directory for the test's life.
class TempHome : public TempDir {
 public:
  TempHome() : TempDir("agents-home"), env_("TAVIK_HOME", path().string()) {}

 private:
  corvane_testing::ScopedEnv env_;
};

using corvane_testing::ScopedEnv;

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

// Runs `body` with `fault` injected and gives what it logged (standard error);
// a fault that was never reached fails the test.
template <typename F>
std::string log_with_fault(const base::files::testing::Fault& fault, F body) {
  base::files::testing::ScopedFaultEnv faults;
  faults.fail(fault);
  ::testing::internal::CaptureStderr();
  body();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(faults.injected(), 0u) << "the fault was never reached";
  return log;
}

using corvane_testing::eventually;
using corvane_testing::read_file;

}  // namespace runner::agents::testutil
