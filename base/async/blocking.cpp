#include "base/async/blocking.h"

#include <exception>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {
namespace asio = boost::asio;

namespace {

asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return asio::prefer(s->get_inner_executor(), asio::execution::outstanding_work.untracked);
  return asio::prefer(ex, asio::execution::outstanding_work.untracked);
}

}  // namespace

BlockingPool::BlockingPool(size_t threads) : pool_(std::make_unique<asio::thread_pool>(threads ? threads : 1)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { pool_->join(); }

asio::awaitable<void> BlockingPool::run_job(std::function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto* pool = pool_.get();
  // Named, not a temporary inside the co_await expression: g++ 12 destroys
  // such lambda temporaries twice.
  auto init = [pool, ex, &job](auto handler) {
    // Tracked: the caller's context keeps running until the result is back.
    asio::any_io_executor hex =
        asio::prefer(asio::get_associated_executor(handler, ex), asio::execution::outstanding_work.tracked);
    // The handler may run, and the caller's context end, before the pool
    // thread's post returns; so that thread reaches the context through a plain
    // untracked executor, which points at nothing the context's end frees. The
    // handler's own executor (a strand, a work count) travels in the posted
    // function and is let go on the caller's side.
    asio::any_io_executor plain = plain_executor(hex);
    asio::post(pool->get_executor(), [h = std::move(handler), hex = std::move(hex), plain, &job]() mutable {
      std::exception_ptr err;
      try {
        job();
      } catch (...) {
        err = std::current_exception();
      }
      asio::post(plain, [h = std::move(h), hex = std::move(hex), err]() mutable {
        auto target = std::move(hex);
        asio::dispatch(target, [h = std::move(h), err]() mutable { std::move(h)(err); });
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(init, asio::use_awaitable);
}

}  // namespace base::async
