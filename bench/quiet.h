#pragma once
// A quiet point between timed blocks: the CPU time processes have used, and a
// wait until none of them ran for a whole millisecond. A block timed right
// after another path's would share the machine with that path's leftover work.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// CPU time so far of every thread of `pid`, in nanoseconds.
inline std::uint64_t cpu_ns(pid_t pid) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    std::uint64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum;
}

// `pid` and every process below it (children of children too).
inline std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size() && out.size() < 256; ++i) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream f(t.path() / "children");
      for (pid_t c; f >> c;) out.push_back(c);
    }
  }
  return out;
}

// Waits until none of `pids` ran during a whole millisecond (at most two seconds).
inline void settle(const std::vector<pid_t>& pids) {
  auto total = [&] {
    std::uint64_t n = 0;
    for (pid_t p : pids) n += cpu_ns(p);
    return n;
  };
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (std::uint64_t before = total(); std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::uint64_t now = total();
    if (now == before) return;
    before = now;
  }
}

}  // namespace bench
