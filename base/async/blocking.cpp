#include "base/async/blocking.h"

#include <exception>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {
namespace asio = boost::asio;

BlockingPool::BlockingPool(size_t threads) : pool_(std::make_unique<asio::thread_pool>(threads ? threads : 1)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { pool_->join(); }

asio::awaitable<void> BlockingPool::run_job(std::function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto* pool = pool_.get();
  // Named, not a temporary inside the co_await expression: g++ 12 destroys
  // such lambda temporaries twice.
  auto init = [pool, ex, &job](auto handler) {
    auto hex = asio::get_associated_executor(handler, ex);
    asio::post(pool->get_executor(), [h = std::move(handler), hex, &job]() mutable {
      std::exception_ptr err;
      try {
        job();
      } catch (...) {
        err = std::current_exception();
      }
      asio::post(hex, [h = std::move(h), err]() mutable { std::move(h)(err); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(init, asio::use_awaitable);
}

}  // namespace base::async
