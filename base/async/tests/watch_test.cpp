#include "base/async/watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/tests/test_util.h"
#include "base/clock.h"

namespace {

using namespace kit_test;
using namespace asio::experimental::awaitable_operators;
namespace async = base::async;

constexpr uint64_t kStop = std::numeric_limits<uint64_t>::max();

bool bump(uint64_t& v) {
  if (v == kStop) return false;
  ++v;
  return true;
}

TEST(Watch, ReadersSeeLatestAndEndOnStopValue) {
  asio::thread_pool pool(4);
  async::Watch<uint64_t> counter(0);
  std::vector<std::future<uint64_t>> fs;
  for (int r = 0; r < 4; ++r)
    fs.push_back(start(pool, [](async::WatchReceiver<uint64_t> rx) -> asio::awaitable<uint64_t> {
      uint64_t last = 0, steps = 0;
      while (co_await rx.changed()) {
        uint64_t v = rx.get_and_mark_seen();
        if (v < last) co_return 0;  // went backwards: wrong
        last = v;
        ++steps;
        if (v == kStop) co_return steps;
      }
      co_return 0;
    }(counter.subscribe())));
  std::thread writer([&] {
    for (int i = 0; i < 10000; ++i) counter.modify(bump);
    counter.set(kStop);
  });
  writer.join();
  EXPECT_FALSE(counter.modify(bump));  // nothing counts past the stop value
  for (auto& f : fs) {
    uint64_t steps = f.get();
    EXPECT_GE(steps, 1u);       // saw the stop value
    EXPECT_LE(steps, 10001u);   // values in between may be skipped
  }
}

TEST(Watch, ChangedConsumesNothingAndEndsWithSender) {
  asio::io_context io;
  base::VirtualClock clock;
  auto w = std::make_unique<async::Watch<std::string>>("a");
  auto rx = w->subscribe();
  EXPECT_FALSE(rx.has_changed());
  std::vector<std::string> log;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Each co_await stands in its own statement: g++ 12 mishandles
    // temporaries that share a full-expression with a co_await.
    auto r = co_await (rx.changed() || clock.sleep(std::chrono::seconds(1)));
    log.push_back(r.index() == 0 ? "changed" : "timeout");
    // A lost race consumed nothing: the change is still there.
    bool again = co_await rx.changed();
    log.push_back(again ? "changed:" + rx.get_and_mark_seen() : "ended");
    bool last = co_await rx.changed();
    log.push_back(last ? "changed" : "ended");
  }, asio::detached);
  io.restart();
  io.poll();
  clock.advance(std::chrono::seconds(1));
  w->set("b");  // lands after the timeout won
  io.restart();
  io.poll();
  w.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"timeout", "changed:b", "ended"}));
}

}  // namespace

TEST(Watch, CountsReceiversAndTheSender) {
  auto w = std::make_unique<async::Watch<int>>(0);
  EXPECT_EQ(w->receiver_count(), 0u);
  w->set(1);  // nobody to tell
  {
    auto a = w->subscribe();
    auto b = a;             // a copy is a receiver of its own
    auto c = std::move(b);  // a move is not
    EXPECT_EQ(w->receiver_count(), 2u);
    EXPECT_EQ(c.sender_count(), 1u);
    w.reset();
    EXPECT_EQ(a.sender_count(), 0u);
    EXPECT_EQ(a.get(), 1);
    w = std::make_unique<async::Watch<int>>(5);
  }
  EXPECT_EQ(w->receiver_count(), 0u);
}
