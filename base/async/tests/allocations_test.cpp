// What the kit allocates on the hot path of a parked task: a live event wakes a
// session's task once, so each allocation here is one on every event.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/io_context.hpp>

#include "base/async/doorbell.h"
#include "base/async/task.h"
#include "base/clock.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Counts every allocation of this test program (the kit's and Asio's alike).
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Asio takes a coroutine frame it cannot recycle from here: counted too.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  return ::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n) == 0 ? p : nullptr;
}

namespace {

namespace asio = boost::asio;
namespace async = base::async;
using namespace std::chrono_literals;

struct PingPong {
  std::shared_ptr<async::Doorbell> a, b;
  base::SystemClock clock;
  base::Clock::TimePoint deadline = clock.now() + 1h;
  int rounds = 0, counted_from = 0, counted_to = 0;
  long at_from = 0, at_to = 0;
};

// Rings the other side and waits for its answer, `rounds` times: two parked
// waits and two rings a round, each task on its own strand of one io_context.
asio::awaitable<void> pinger(PingPong& p) {
  for (int i = 0; i < p.rounds; ++i) {
    if (i == p.counted_from) p.at_from = g_allocations.load();
    if (i == p.counted_to) p.at_to = g_allocations.load();
    p.b->ring();
    co_await p.a->wait_until(p.clock, p.deadline);
  }
  p.a->stop();
}

asio::awaitable<void> ponger(PingPong& p) {
  for (int i = 0; i < p.rounds; ++i) {
    co_await p.b->wait_until(p.clock, p.deadline);
    p.a->ring();
  }
  p.b->stop();
}

TEST(Doorbell, AParkedWaitAndItsRingOnATasksStrandAllocateNothing) {
  using R = async::Doorbell::Resume;
  for (R mode : {R::post, R::defer, R::dispatch}) {
    SCOPED_TRACE(static_cast<int>(mode));
    asio::io_context io;
    PingPong p;
    p.a = std::make_shared<async::Doorbell>(mode);
    p.b = std::make_shared<async::Doorbell>(mode);
    p.rounds = 1200;
    p.counted_from = 200;  // past the first rounds, which fill Asio's recycling caches
    p.counted_to = 1200 - 1;
    auto t1 = async::spawn(io.get_executor(), ponger(p));
    auto t2 = async::spawn(io.get_executor(), pinger(p));
    io.run();
    ASSERT_TRUE(t1.done() && t2.done());
    ASSERT_FALSE(t1.failure() || t2.failure());
    double per_wait = static_cast<double>(p.at_to - p.at_from) / (2.0 * (p.counted_to - p.counted_from));
    // A woken wait once took a shared handler and a function object, and a strand
    // over the type-erased executor an allocation at each handler: 2 to 8 a wait;
    // then a waiter's state, its type-erased handler and a second coroutine frame.
    // A dispatched ring runs the other task's next wait while the ringer's frames
    // still stand: three frames at once, where Asio recycles two a thread, so
    // every other wait takes one frame anew.
    EXPECT_LE(per_wait, mode == R::dispatch ? 0.55 : 0.05) << "allocations per wait and ring";
  }
}

}  // namespace
