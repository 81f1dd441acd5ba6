#pragma once
// The one task runtime of the process: an io_context on a pool of worker
// threads, and the blocking pool the store's operations run on. Every
// JavaScript environment that loads the module holds it; the last one to be
// torn down stops and joins it. A later environment makes a new one.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/blocking.h"

namespace corvane_bridge {

class Runtime {
 public:
  // The running runtime, made on first use. Stops the process when it cannot be made.
  static std::shared_ptr<Runtime> acquire();
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  const std::shared_ptr<base::async::BlockingPool>& pool() const;

  struct State;

 private:
  explicit Runtime(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace corvane_bridge
