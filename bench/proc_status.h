#pragma once
// A field of a process's /proc/{pid}/status, for the benchmarks that watch a daemon.
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// The field `name` ("VmRSS:") in its own unit (kB for the sizes); -1 when absent.
inline long status_field(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::size_t n = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0) return std::atol(line.c_str() + n);
  return -1;
}

}  // namespace bench
