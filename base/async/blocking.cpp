#include "base/async/blocking.h"
#include "base/signal_stack.h"

#include <sched.h>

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
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {
namespace asio = boost::asio;

namespace {

using Steady = std::chrono::steady_clock;

// How long a caller of `run_short` looks for its result on its own thread:
// until this long after the job started, and never longer than the limit in
// all. A job that waited for a sleeping worker is then still taken there,
// rather than costing a second wake-up, that of the caller's thread.
constexpr auto kLook = std::chrono::microseconds(100);
constexpr auto kLookLimit = std::chrono::microseconds(250);
// A watcher that has not looked at the queue for this long is off its CPU (a
// busy machine preempts spinning threads first): a job handed in then wakes a
// sleeping worker rather than wait for the watcher's next turn, which may be
// milliseconds away.
constexpr auto kStaleWatch = std::chrono::microseconds(20);

asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return asio::prefer(s->get_inner_executor(), asio::execution::outstanding_work.untracked);
  // The kinds `strand_of` makes.
  using Io = asio::io_context::executor_type;
  using IoTracked = decltype(asio::require(std::declval<Io>(), asio::execution::outstanding_work.tracked));
  if (const auto* s = ex.target<asio::strand<Io>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<IoTracked>>())
    return asio::prefer(s->get_inner_executor(), asio::execution::outstanding_work.untracked);
  return asio::prefer(ex, asio::execution::outstanding_work.untracked);
}

struct Task {
  virtual ~Task() = default;
  virtual void run() = 0;
  int caller_cpu = -1;  // where the caller handed it in, or -1
};

// One turn of a watch: off the CPU when the thread waiting for the last result
// was last seen on it (it cannot take the result while this one spins), and
// otherwise a pause that keeps it: a thread that yields on a busy machine may
// not run again for a whole time slice.
void watch_turn(int caller_cpu) {
#if defined(__x86_64__) || defined(__i386__)
  if (caller_cpu < 0 || caller_cpu != sched_getcpu()) {
    for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
    return;
  }
#else
  (void)caller_cpu;
#endif
  std::this_thread::yield();
}

}  // namespace

struct BlockingPool::Impl {
  std::mutex m;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Task>> queue;
  std::atomic<size_t> queued{0};  // the queue's length, for watchers that do not lock
  std::atomic<Steady::rep> watched{0};  // when a watcher last looked at the queue
  size_t watching = 0;
  size_t live = 0;
  // Jobs come in a burst (one handed in within a watch of the last one's end):
  // only then do workers watch, so lone jobs cost no watching at all.
  bool burst = false;
  Steady::time_point last_done{};
  std::atomic<bool> stopping{false};
  Steady::duration watch_for{};
  size_t max_watchers = 0;
  std::vector<std::thread> threads;
  std::mutex join_m;

  // Each worker shares the state: the pool may be dropped by a job on one of
  // its own threads, which then finishes after the others are joined.
  static std::shared_ptr<Impl> start(size_t n, BlockingPool::Watch w) {
    auto impl = std::make_shared<Impl>();
    impl->watch_for = w.length;
    impl->max_watchers = w.watchers;
    impl->live = n;
    impl->threads.reserve(n);
    for (size_t i = 0; i < n; ++i)
      impl->threads.emplace_back([impl] {
        base::ensure_signal_stack();
        impl->work();
      });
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
      if (Steady::now() - last_done < watch_for) burst = true;
      queue.push_back(std::move(t));
      queued.store(queue.size(), std::memory_order_relaxed);
      // Every watcher looks at the queue again under the lock before it
      // sleeps, so as many jobs as there are watchers need no wake-up.
      notify = queue.size() > watching ||
               Steady::now().time_since_epoch().count() - watched.load(std::memory_order_relaxed) >
                   std::chrono::duration_cast<Steady::duration>(kStaleWatch).count();
    }
    if (notify) wake.notify_one();
  }

  // True when a job may be waiting or the pool stops; false when the watch is over.
  bool watch(int caller_cpu) {
    const auto from = Steady::now();
    const auto until = from + watch_for;
    watched.store(from.time_since_epoch().count(), std::memory_order_relaxed);
    for (;;) {
      if (queued.load(std::memory_order_relaxed) != 0 || stopping.load(std::memory_order_relaxed)) return true;
      watch_turn(caller_cpu);
      const auto now = Steady::now();
      if (now >= until) return false;
      watched.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
  }

  void work() {
    std::unique_lock lk(m);
    int caller_cpu = -1;
    bool ran = false;
    for (;;) {
      if (!queue.empty()) {
        auto t = std::move(queue.front());  // a caller may share the job
        queue.pop_front();
        queued.store(queue.size(), std::memory_order_relaxed);
        lk.unlock();
        t->run();
        caller_cpu = t->caller_cpu;
        t.reset();
        lk.lock();
        last_done = Steady::now();
        ran = true;
        continue;
      }
      if (stopping.load(std::memory_order_relaxed)) break;
      if (ran && burst && watching < max_watchers) {
        ++watching;
        lk.unlock();
        const bool caught = watch(caller_cpu);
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

BlockingPool::BlockingPool(size_t threads) : BlockingPool(threads, Watch{}) {}

BlockingPool::BlockingPool(size_t threads, Watch watch) : impl_(Impl::start(threads ? threads : 1, watch)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->join(); }

namespace {

// The result's way back: posted to the caller's context by the pool thread,
// or, when the caller looks for it, taken there by the caller's own thread.
enum : int { kPending, kDone, kLeft };

// Held by a result on its way back: neither running it nor dropping it gets
// ahead of the pool thread that is still inside the post.
struct PostGate {
  std::shared_ptr<std::atomic<bool>> posted;
  PostGate(std::shared_ptr<std::atomic<bool>> p) : posted(std::move(p)) {}
  PostGate(PostGate&&) noexcept = default;
  PostGate& operator=(PostGate&&) = delete;
  ~PostGate() { wait(); }
  void wait() {
    if (!posted) return;
    while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
    posted.reset();
  }
};

template <class Handler>
struct Job final : Task {
  Handler handler;
  asio::any_io_executor hex;  // tracked: the caller's context runs until the result is back
  asio::any_io_executor plain;
  std::function<void()>* job;
  std::exception_ptr err;
  const bool looked_for;
  std::atomic<int> state{kPending};
  std::atomic<Steady::rep> started{0};  // when a worker took it, for the caller's look
  std::atomic<int> cpu{-1};             // and the CPU it runs on

  Job(Handler h, asio::any_io_executor hx, asio::any_io_executor pl, std::function<void()>* j, bool look)
      : handler(std::move(h)), hex(std::move(hx)), plain(std::move(pl)), job(j), looked_for(look) {}

  void run() override {
    if (looked_for) {
      cpu.store(sched_getcpu(), std::memory_order_relaxed);
      started.store(Steady::now().time_since_epoch().count(), std::memory_order_release);
    }
    try {
      (*job)();
    } catch (...) {
      err = std::current_exception();
    }
    int pending = kPending;
    // The caller still looks: it takes the result itself.
    if (looked_for && state.compare_exchange_strong(pending, kDone, std::memory_order_acq_rel)) return;
    // asio's post wakes a thread of the context after it let go of the queue's
    // lock: the result could be delivered, and the context destroyed, while
    // this thread still signals it. The delivered function (and its
    // destruction, when the context drops it unrun) waits until the post is over.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    asio::post(plain, [h = std::move(handler), hex = std::move(hex), err = err, g = PostGate{gate}]() mutable {
      g.wait();
      auto target = std::move(hex);
      asio::dispatch(target, [h = std::move(h), err]() mutable { std::move(h)(err); });
    });
    gate->store(true, std::memory_order_release);
  }

  // On the caller's context, once the job is done.
  void complete_here() {
    auto target = std::move(hex);
    asio::dispatch(target, [h = std::move(handler), e = err]() mutable { std::move(h)(e); });
  }
};

// Looks for the result between the caller context's other handlers (it never
// blocks that thread) until `kLook` after the job started, or `limit` passed;
// then leaves it to the pool thread.
template <class Handler>
struct Look {
  std::shared_ptr<Job<Handler>> s;
  Steady::time_point limit;

  Look(std::shared_ptr<Job<Handler>> j, Steady::time_point l) : s(std::move(j)), limit(l) {}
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
    const auto now = Steady::now();
    const auto started = j->started.load(std::memory_order_acquire);
    if (now < limit && (started == 0 || now < Steady::time_point(Steady::duration(started)) + kLook)) {
      // A worker placed on this thread's CPU runs only if this thread lets
      // it; one running elsewhere is not helped, and a yield on a busy
      // machine may give the CPU away for a whole time slice.
      if (started == 0 || j->cpu.load(std::memory_order_relaxed) == sched_getcpu()) std::this_thread::yield();
      auto ex = j->plain;
      // Deferred: queued behind what this context already has, on this thread.
      asio::defer(ex, Look(std::move(j), limit));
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
    j->caller_cpu = sched_getcpu();
    if (look) {
      impl->submit(j);
      asio::defer(plain, Look<H>(std::move(j), Steady::now() + kLookLimit));
    } else {
      impl->submit(std::move(j));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(init, asio::use_awaitable);
}

}  // namespace base::async
