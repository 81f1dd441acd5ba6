#include "base/async/blocking.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {
namespace asio = boost::asio;

namespace {

using Steady = std::chrono::steady_clock;

// How long a worker that has just finished watches for the next job, and how
// many watch at once: long enough to catch the next call of a caller that
// awaits one job after another (a wake-up of a sleeping thread costs 10-40 us
// on a busy machine), short enough to cost little when it is wasted.
constexpr auto kWatch = std::chrono::microseconds(150);
constexpr size_t kMaxWatchers = 2;
// How long a caller of `run_short` looks for its result on its own thread.
constexpr auto kLook = std::chrono::microseconds(100);

asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return asio::prefer(s->get_inner_executor(), asio::execution::outstanding_work.untracked);
  return asio::prefer(ex, asio::execution::outstanding_work.untracked);
}

struct Task {
  virtual ~Task() = default;
  virtual void run() = 0;
};

}  // namespace

struct BlockingPool::Impl {
  std::mutex m;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Task>> queue;
  std::atomic<size_t> queued{0};  // the queue's length, for watchers that do not lock
  size_t watching = 0;
  size_t live = 0;
  // Jobs come in a burst (one handed in within a watch of the last one's end):
  // only then do workers watch, so lone jobs cost no watching at all.
  bool burst = false;
  Steady::time_point last_done{};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  std::mutex join_m;

  // Each worker shares the state: the pool may be dropped by a job on one of
  // its own threads, which then finishes after the others are joined.
  static std::shared_ptr<Impl> start(size_t n) {
    auto impl = std::make_shared<Impl>();
    impl->live = n;
    impl->threads.reserve(n);
    for (size_t i = 0; i < n; ++i) impl->threads.emplace_back([impl] { impl->work(); });
    return impl;
  }

  void submit(std::shared_ptr<Task> t) {
    bool notify = false;
    {
      std::unique_lock lk(m);
      if (live == 0) {
        // Joined: nobody is left to run it.
        lk.unlock();
        t->run();
        return;
      }
      if (Steady::now() - last_done < kWatch) burst = true;
      queue.push_back(std::move(t));
      queued.store(queue.size(), std::memory_order_relaxed);
      // Every watcher looks at the queue again under the lock before it
      // sleeps, so as many jobs as there are watchers need no wake-up.
      notify = queue.size() > watching;
    }
    if (notify) wake.notify_one();
  }

  // True when a job may be waiting or the pool stops; false when the watch is over.
  bool watch() {
    const auto until = Steady::now() + kWatch;
    for (;;) {
      if (queued.load(std::memory_order_relaxed) != 0 || stopping.load(std::memory_order_relaxed)) return true;
      // Yielding, not pausing: the thread this worker just woke (the caller
      // taking its result) may be queued on this very CPU, and anything else
      // that wants the CPU gets it.
      std::this_thread::yield();
      if (Steady::now() >= until) return false;
    }
  }

  void work() {
    std::unique_lock lk(m);
    bool ran = false;
    for (;;) {
      if (!queue.empty()) {
        auto t = std::move(queue.front());  // a caller may share the job
        queue.pop_front();
        queued.store(queue.size(), std::memory_order_relaxed);
        lk.unlock();
        t->run();
        t.reset();
        lk.lock();
        last_done = Steady::now();
        ran = true;
        continue;
      }
      if (stopping.load(std::memory_order_relaxed)) break;
      if (ran && burst && watching < kMaxWatchers) {
        ++watching;
        lk.unlock();
        const bool caught = watch();
        lk.lock();
        --watching;
        if (!caught && queue.empty()) burst = false;
        ran = false;
        continue;
      }
      ran = false;
      wake.wait(lk);
    }
    --live;
  }

  void join() {
    std::lock_guard jl(join_m);
    {
      std::lock_guard lk(m);
      stopping.store(true, std::memory_order_relaxed);
    }
    wake.notify_all();
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }
};

BlockingPool::BlockingPool(size_t threads) : impl_(Impl::start(threads ? threads : 1)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->join(); }

namespace {

// The result's way back: posted to the caller's context by the pool thread,
// or, when the caller looks for it, taken there by the caller's own thread.
enum : int { kPending, kDone, kLeft };

template <class Handler>
struct Job final : Task {
  Handler handler;
  asio::any_io_executor hex;  // tracked: the caller's context runs until the result is back
  asio::any_io_executor plain;
  std::function<void()>* job;
  std::exception_ptr err;
  const bool looked_for;
  std::atomic<int> state{kPending};

  Job(Handler h, asio::any_io_executor hx, asio::any_io_executor pl, std::function<void()>* j, bool look)
      : handler(std::move(h)), hex(std::move(hx)), plain(std::move(pl)), job(j), looked_for(look) {}

  void run() override {
    try {
      (*job)();
    } catch (...) {
      err = std::current_exception();
    }
    int pending = kPending;
    // The caller still looks: it takes the result itself.
    if (looked_for && state.compare_exchange_strong(pending, kDone, std::memory_order_acq_rel)) return;
    asio::post(plain, [h = std::move(handler), hex = std::move(hex), err = err]() mutable {
      auto target = std::move(hex);
      asio::dispatch(target, [h = std::move(h), err]() mutable { std::move(h)(err); });
    });
  }

  // On the caller's context, once the job is done.
  void complete_here() {
    auto target = std::move(hex);
    asio::dispatch(target, [h = std::move(handler), e = err]() mutable { std::move(h)(e); });
  }
};

// Looks for the result between the caller context's other handlers (it never
// blocks that thread) until `until`; then leaves it to the pool thread.
template <class Handler>
struct Look {
  std::shared_ptr<Job<Handler>> s;
  Steady::time_point until;

  Look(std::shared_ptr<Job<Handler>> j, Steady::time_point u) : s(std::move(j)), until(u) {}
  Look(Look&&) noexcept = default;
  Look& operator=(Look&&) = delete;
  // Dropped unrun (its context shut down): the pool thread posts the result as usual.
  ~Look() {
    if (!s) return;
    int pending = kPending;
    s->state.compare_exchange_strong(pending, kLeft, std::memory_order_acq_rel);
  }

  void operator()() {
    auto j = std::move(s);
    if (j->state.load(std::memory_order_acquire) == kDone) return j->complete_here();
    if (Steady::now() < until) {
      auto ex = j->plain;
      // Deferred: queued behind what this context already has, on this thread.
      asio::defer(ex, Look(std::move(j), until));
      return;
    }
    int pending = kPending;
    if (j->state.compare_exchange_strong(pending, kLeft, std::memory_order_acq_rel)) return;
    j->complete_here();
  }
};

}  // namespace

asio::awaitable<void> BlockingPool::run_job(std::function<void()> job, bool look) {
  auto ex = co_await asio::this_coro::executor;
  auto* impl = impl_.get();
  // Named, not a temporary inside the co_await expression: g++ 12 destroys
  // such lambda temporaries twice.
  auto init = [impl, ex, &job, look](auto handler) {
    asio::any_io_executor hex =
        asio::prefer(asio::get_associated_executor(handler, ex), asio::execution::outstanding_work.tracked);
    // The handler may run, and the caller's context end, before the pool
    // thread's post returns; so that thread reaches the context through a plain
    // untracked executor, which points at nothing the context's end frees. The
    // handler's own executor (a strand, a work count) travels in the posted
    // function and is let go on the caller's side.
    asio::any_io_executor plain = plain_executor(hex);
    using H = decltype(handler);
    auto j = std::make_shared<Job<H>>(std::move(handler), std::move(hex), plain, &job, look);
    if (look) {
      impl->submit(j);
      asio::defer(plain, Look<H>(std::move(j), Steady::now() + kLook));
    } else {
      impl->submit(std::move(j));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(init, asio::use_awaitable);
}

}  // namespace base::async
