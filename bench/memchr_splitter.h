#pragma once
// The benchmarks' baseline line splitter: memchr over each chunk, each line
// gathered into one reused text, the tail carried to the next chunk.
#include <cstring>
#include <string>

namespace bench {

struct MemchrSplitter {
  std::string gathered;
  template <typename Line>
  void feed(const char* p, size_t n, Line&& on_line) {
    while (n) {
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      if (!nl) {
        gathered.append(p, n);
        return;
      }
      gathered.append(p, static_cast<size_t>(nl - p));
      on_line(gathered);
      gathered.clear();
      n -= static_cast<size_t>(nl - p) + 1;
      p = nl + 1;
    }
  }
};

}  // namespace bench
