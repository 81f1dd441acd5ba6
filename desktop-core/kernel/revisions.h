#pragma once
// The counters that number UI events and name the current account scope,
// shared by the kernel, its scopes and every forwarder (a forwarder holds these,
// not the kernel, so it can outlive the kernel's other parts while it drains).
//
// Revisions: the open scope's counter, else the kernel's own signed-out counter;
// they only grow, across sign-in, switch and sign-out. Generation: advanced when
// a scope opens and again when it closes; an item whose generation is no longer
// current belongs to a closed scope.
//
// Thread safety: every member may be called from any thread; reads take no lock
// beyond the short one that guards which counter is installed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace desktop_core {

using RevCounter = std::shared_ptr<std::atomic<uint64_t>>;

class UiRevisions {
 public:
  UiRevisions() : signed_out_rev_(std::make_shared<std::atomic<uint64_t>>(1)) {}

  // The open scope's counter, or the signed-out one.
  RevCounter counter() const {
    std::lock_guard lk(m_);
    return scope_rev_ ? scope_rev_ : signed_out_rev_;
  }
  uint64_t current_rev() const { return counter()->load(); }
  uint64_t next_rev() { return counter()->fetch_add(1) + 1; }

  uint64_t signed_out_rev() const { return signed_out_rev_->load(); }
  // Raises the signed-out counter to at least `rev`.
  void raise_signed_out_to(uint64_t rev) {
    uint64_t cur = signed_out_rev_->load();
    while (cur < rev && !signed_out_rev_->compare_exchange_weak(cur, rev)) {
    }
  }
  void install_scope_counter(RevCounter c) {
    std::lock_guard lk(m_);
    scope_rev_ = std::move(c);
  }
  void clear_scope_counter() {
    std::lock_guard lk(m_);
    scope_rev_.reset();
  }

  std::atomic<uint64_t>& generation_counter() { return generation_; }
  uint64_t generation() const { return generation_.load(); }
  // An item of generation `g` may still reach the windows (0: the kernel's own).
  bool is_live(uint64_t g) const { return g == 0 || g == generation_.load(); }

 private:
  mutable std::mutex m_;
  RevCounter signed_out_rev_;
  RevCounter scope_rev_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace desktop_core
