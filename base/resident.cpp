#include "base/resident.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace base {

namespace {

struct Mapping {
  unsigned long start = 0, end = 0;
  bool candidate = false;  // the executable's, not writable
  unsigned long rss_kb = 0, anonymous_kb = 0;
  bool has_anonymous = false;
};

std::string own_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::atomic<bool> g_trimming{false};
std::atomic<bool> g_trim_again{false};

}  // namespace

void release_free_memory_soon() {
  g_trim_again = true;
  if (g_trimming.exchange(true)) return;
  try {
    std::thread([] {
      for (;;) {
        while (g_trim_again.exchange(false)) ::malloc_trim(0);
        g_trimming = false;
        // One asked for after the last look, before the flag went down.
        if (!g_trim_again.load() || g_trimming.exchange(true)) return;
      }
    }).detach();
  } catch (...) {
    g_trimming = false;  // no thread to be had: the memory stays until the next time
  }
}

std::size_t release_start_up_memory() {
  ::malloc_trim(0);
  const std::string exe = own_executable();
  if (exe.empty()) return 0;
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return 0;
  std::vector<Mapping> maps;
  char line[4352];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long a = 0, b = 0;
    char perms[8] = {};
    int path_at = 0;
    // A mapping's head: "start-end perms offset dev inode   path".
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &a, &b, perms, &path_at) >= 3 && path_at > 0) {
      std::string path(line + path_at);
      while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
      Mapping m;
      m.start = a;
      m.end = b;
      m.candidate = path == exe && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p';
      maps.push_back(m);
      continue;
    }
    if (maps.empty()) continue;
    unsigned long kb = 0;
    if (std::sscanf(line, "Rss: %lu kB", &kb) == 1) maps.back().rss_kb = kb;
    else if (std::sscanf(line, "Anonymous: %lu kB", &kb) == 1) {
      maps.back().anonymous_kb = kb;
      maps.back().has_anonymous = true;
    }
  }
  std::fclose(f);
  std::size_t released = 0;
  for (const auto& m : maps) {
    // A page written in place is the process's own copy: dropping it would
    // bring back the file's bytes instead.
    if (!m.candidate || !m.has_anonymous || m.anonymous_kb != 0 || m.rss_kb == 0) continue;
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) released += m.rss_kb * 1024;
  }
  return released;
}

}  // namespace base
