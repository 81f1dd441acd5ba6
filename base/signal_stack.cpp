#include "base/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>

namespace base {
namespace {

// Room for a handler that formats and unwinds, whatever SIGSTKSZ says.
constexpr std::size_t kMinStack = 256u << 10;

struct Held {
  void* mem = nullptr;
  std::size_t size = 0;
  ~Held() {
    if (!mem) return;
    // Switched off before the memory goes, so no late signal lands in it.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem, size);
  }
};

thread_local Held t_held;

}  // namespace

void ensure_signal_stack() {
  if (t_held.mem) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  std::size_t size = std::max<std::size_t>(kMinStack, static_cast<std::size_t>(SIGSTKSZ));
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = size;
  if (::sigaltstack(&st, nullptr) != 0) {
    ::munmap(mem, size);
    return;
  }
  t_held.mem = mem;
  t_held.size = size;
}

}  // namespace base
