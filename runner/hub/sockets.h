#pragma once
// The hub's WebSocket sessions, each started once its upgrade is accepted: a
// machine pairing with a one-time code, a linked machine, and a page. Each
// ends when its socket closes; the hub's tables are told it has gone.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "runner/hub/hub.h"

namespace runner::hub {

using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Runs `f` now when called on the thread that runs `ex` (the hub's), else hands
// it to that thread: how a push from any thread reaches a connection's state.
template <class F>
void on_executor(const boost::asio::any_io_executor& ex, F f) {
  auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (io && io->running_in_this_thread())
    f();
  else
    boost::asio::post(ex, std::move(f));
}

// Sends a machine that paired with a one-time code its token, then closes.
boost::asio::awaitable<void> pair_session(std::shared_ptr<Hub> hub, std::shared_ptr<Ws> ws, std::string machine_id);
boost::asio::awaitable<void> machine_session(std::shared_ptr<Hub> hub, std::shared_ptr<Ws> ws, std::string machine_id);
boost::asio::awaitable<void> ui_socket(std::shared_ptr<Hub> hub, std::shared_ptr<Ws> ws);

}  // namespace runner::hub
