#pragma once
// A harness for driving a `Driver` from a test: an io_context, the driver
// channel, and waits for the next message of a kind with a real-time bound.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/async/timeout.h"
#include "runner/drivers/driver.h"
#include "runner/agents/tests/test_util.h"

namespace runner::drivers::testutil {

using namespace agents::testutil;

class DriverHarness {
 public:
  DriverHarness() {
    auto [t, r] = driver_channel();
    tx = std::move(t);
    rx = std::move(r);
  }

  // Every message received so far is kept in `seen`.
  // The first message (received from now on) for which `pred` holds, or nothing after `limit`.
  std::optional<DriverMsg> wait_for(const std::function<bool(const DriverMsg&)>& pred,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto item = rx.try_recv()) {
        seen.push_back(item->msg);
        generations.push_back(item->generation);
        if (pred(item->msg)) return item->msg;
      }
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  template <class K>
  std::optional<K> wait_kind(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto m = wait_for([](const DriverMsg& m) { return m.template get<K>() != nullptr; }, limit);
    if (!m) return std::nullopt;
    return *m->template get<K>();
  }
  template <class E>
  std::vector<E> events() const {
    std::vector<E> out;
    for (const auto& m : seen) {
      if (auto* e = m.get<DriverMsg::Event>()) {
        if (auto* k = e->event.template get<E>()) out.push_back(*k);
      }
    }
    return out;
  }
  template <typename F>
  auto call(F make) { return run(io, std::move(make)); }

  boost::asio::io_context io;
  DriverSender tx;
  DriverReceiver rx;
  std::vector<DriverMsg> seen;
  std::vector<std::uint64_t> generations;
};

}  // namespace runner::drivers::testutil
