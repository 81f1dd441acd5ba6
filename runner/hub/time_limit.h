#pragma once
// One limit per connection on what it waits for (a head, a body, a write), on
// the hub's clock: moving the limit is a store, and the alarm is set again only
// when the limit comes sooner than it fires. Past the limit `expire` runs (the
// connection closes its socket, which ends what waits on it). On the
// connection's executor only.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"

namespace runner::hub {

class TimeLimit {
 public:
  TimeLimit(base::Clock& clock, boost::asio::any_io_executor ex, std::function<void()> expire);
  ~TimeLimit() { stop(); }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  // The limit is `d` from now.
  void after(base::Clock::Duration d);
  // No limit until the next `after`.
  void none();
  // For good: before the socket moves into a WebSocket or goes.
  void stop();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& st);
  static void fired(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

}  // namespace runner::hub
