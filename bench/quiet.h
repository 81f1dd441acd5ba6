#pragma once
// A quiet point between timed blocks: the CPU time processes have used, and a
// wait until none of them ran for a whole millisecond with none of their
// threads waiting on the disk. A block timed right after another path's would
// share the machine with that path's leftover work (the daemon saves a
// session's files after its turn: an fsync uses no CPU while it waits).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Whether a thread of `pid` waits in the kernel uninterruptibly (state D: the
// disk, mostly).
inline bool waits_on_disk(pid_t pid) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close = stat.rfind(')');  // the name may hold spaces and parentheses
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D') return true;
  }
  return false;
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

// Waits until none of `pids` ran during a whole millisecond and none waits on
// the disk at its end (at most two seconds).
inline void settle(const std::vector<pid_t>& pids) {
  auto total = [&] {
    std::uint64_t n = 0;
    for (pid_t p : pids) n += cpu_ns(p);
    return n;
  };
  auto on_disk = [&] {
    for (pid_t p : pids)
      if (waits_on_disk(p)) return true;
    return false;
  };
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (std::uint64_t before = total(); std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::uint64_t now = total();
    if (now == before && !on_disk()) return;
    before = now;
  }
}

}  // namespace bench
