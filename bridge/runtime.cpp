#include "bridge/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane_bridge {

namespace asio = boost::asio;

struct Runtime::State {
  // Kept past the join on purpose: coroutine frames still parked in it belong to
  // cores that JavaScript objects may still hold; destroying them under those
  // holders would free what the holders point at.
  asio::io_context* io = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<base::async::BlockingPool> pool;
};

namespace {
constexpr unsigned kMaxWorkers = 4;
std::mutex g_m;
std::weak_ptr<Runtime> g_runtime;
}  // namespace

Runtime::Runtime(std::unique_ptr<State> s) : s_(std::move(s)) {}

std::shared_ptr<Runtime> Runtime::acquire() {
  std::lock_guard lk(g_m);
  if (auto r = g_runtime.lock()) return r;
  try {
    auto s = std::make_unique<State>();
    s->io = new asio::io_context();
    s->work.emplace(s->io->get_executor());
    // Past a few workers the shared scheduler's wake-ups cost more than they
    // give: every call is a short hop. Blocking work has its own pool.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxWorkers);
    for (unsigned i = 0; i < n; ++i) s->threads.emplace_back([io = s->io] { io->run(); });
    s->pool = std::make_shared<base::async::BlockingPool>(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
    std::shared_ptr<Runtime> r(new Runtime(std::move(s)));
    g_runtime = r;
    return r;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane_bridge: the task runtime cannot be created: %s\n", e.what());
    std::abort();
  }
}

Runtime::~Runtime() {
  s_->work.reset();
  s_->io->stop();
  for (auto& t : s_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

asio::any_io_executor Runtime::executor() const { return s_->io->get_executor(); }
const std::shared_ptr<base::async::BlockingPool>& Runtime::pool() const { return s_->pool; }

}  // namespace corvane_bridge
