// A bounded wait that the operation wins, the usual case, throws nothing: an
// idle daemon's periodic calls each paid for an exception and its unwinding.
#include "base/async/timeout.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "base/async/sync.h"
#include "base/async/tests/test_util.h"
#include "base/clock.h"

namespace {
std::atomic<long> g_thrown{0};
}

// Every C++ throw in this test program allocates its exception here first.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Fn = void* (*)(std::size_t);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  g_thrown.fetch_add(1, std::memory_order_relaxed);
  return real(size);
}

namespace {

using namespace kit_test;
namespace async = base::async;

TEST(WithTimeout, ABoundThatLosesThrowsNothingAndACancelledWaitSaysSo) {
  asio::thread_pool pool(2);
  base::SystemClock system;
  base::VirtualClock virt;
  for (base::Clock* clock : {static_cast<base::Clock*>(&system), static_cast<base::Clock*>(&virt)}) {
    SCOPED_TRACE(clock == &system ? "system clock" : "virtual clock");
    async::Semaphore sem(1);
    long before = g_thrown.load();
    auto f = start(pool, [](base::Clock& c, async::Semaphore& s) -> asio::awaitable<int> {
      int won = 0;
      for (int i = 0; i < 200; ++i) {
        {
          auto p = co_await async::with_timeout(c, std::chrono::seconds(30), s.acquire());
          if (p) ++won;
        }  // the permit goes back before the next wait
        bool ok = co_await async::with_timeout(c, std::chrono::seconds(30), [](async::Semaphore& s) -> asio::awaitable<void> {
          auto q = co_await s.acquire();
          (void)q;
        }(s));
        if (ok) ++won;
      }
      co_return won;
    }(*clock, sem));
    EXPECT_EQ(get_within(f), 400);
    EXPECT_EQ(g_thrown.load() - before, 0);

    // A cancelled quiet wait ends false, without an exception; a cancelled
    // sleep still throws, which loops that end with their task rely on.
    asio::cancellation_signal sig;
    auto strand = asio::make_strand(pool);
    auto h = asio::co_spawn(strand, clock->wait_for(std::chrono::hours(1)),
                            asio::bind_cancellation_slot(sig.slot(), asio::use_future));
    asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(get_within(h));
    EXPECT_EQ(g_thrown.load() - before, 0);
    auto g = start(pool, [](base::Clock& c) -> asio::awaitable<std::size_t> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (c.sleep(std::chrono::hours(1)) || c.wait_for(std::chrono::milliseconds(0)));
      co_return r.index();
    }(*clock));
    EXPECT_EQ(get_within(g), 1u);
    EXPECT_EQ(g_thrown.load() - before, 1);
  }
  EXPECT_EQ(virt.sleepers(), 0u);
}

}  // namespace
