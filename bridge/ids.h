#pragma once
// The id counter of one `DesktopCoreBridge` instance, shared by listener and
// media stream ids. It wraps at 2^32; 0 and ids still in use are skipped, so a
// wrapped counter never hands out an id that names a live entry.
//
// Thread safety: all members may be called from any thread.
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace corvane_bridge {

// `Id` is an unsigned width; the instance uses 32 bits (tests use 8 to wrap quickly).
template <class Id>
class BasicIdSpace {
 public:
  explicit BasicIdSpace(Id first = 1) : next_(first) {}
  // Bounded: at most (live ids + 2) steps.
  Id take() {
    std::lock_guard lk(m_);
    for (;;) {
      Id id = next_++;
      if (id != 0 && live_.insert(id).second) return id;
    }
  }
  void release(Id id) {
    std::lock_guard lk(m_);
    live_.erase(id);
  }

 private:
  std::mutex m_;
  Id next_;
  std::unordered_set<Id> live_;
};

using IdSpace = BasicIdSpace<uint32_t>;

}  // namespace corvane_bridge
