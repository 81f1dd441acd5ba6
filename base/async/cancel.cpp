#include "base/async/cancel.h"

#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/waiter.h"

namespace base::async {

using base::detail::Waiter;
using base::detail::Wakeups;

struct CancellationToken::State {
  std::mutex m;
  bool cancelled = false;
  std::list<Waiter> waiting;
  std::vector<std::weak_ptr<State>> children;
  // Keeps the chain up to the root alive while a descendant lives, so a
  // grandchild is still reached after the child handle in between is dropped.
  std::shared_ptr<State> parent;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  {
    std::lock_guard lk(s_->m);
    if (!s_->cancelled) {
      // Forget children that are gone, so a long-lived parent does not grow.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(c);
      return CancellationToken(c);
    }
  }
  c->cancelled = true;
  return CancellationToken(c);
}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<State>> stack{s_};
  while (!stack.empty()) {
    auto s = std::move(stack.back());
    stack.pop_back();
    Wakeups w;
    std::lock_guard lk(s->m);
    if (s->cancelled) continue;
    s->cancelled = true;
    for (auto& wt : s->waiting) wt.wake_locked(w);
    s->waiting.clear();
    for (auto& weak : s->children)
      if (auto c = weak.lock()) stack.push_back(std::move(c));
    s->children.clear();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(s_->m);
  return s_->cancelled;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto s = s_;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    if (s->cancelled) co_return;
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->waiting.insert(s->waiting.end(), *waiter);
    waiter->set_unlink([st = s.get(), it] { st->waiting.erase(it); });
  }
  if (!co_await waiter->wait()) base::detail::throw_cancelled();
}

}  // namespace base::async
