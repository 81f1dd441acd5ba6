/*
 * Drives the JSON-RPC peer and its line writer over a real pipe, with the test playing the agent
 * at the other end. Outgoing messages are read back from the pipe as text, while replies skip the
 * pipe and are handed straight to route_reply. Everything shares one thread, so a coroutine moves
 * on only while the test runs the io_context, and checks wait for their condition first. The last
 * test uses a bare writer and a pipe that nobody reads, to force a time-out.
 */
#include "runner/drivers/rpc_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async/task.h"
#include "runner/agents/tests/test_util.h"

namespace runner::drivers::rpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A peer writing into a pipe whose other end the test reads.
struct Fixture {
  // Declared first and so destroyed last: the writer's pipe is bound to this context.
  asio::io_context io;
  int read_fd = -1;
  std::unique_ptr<Peer> peer;
  std::shared_ptr<LineWriter> writer;
  Fixture() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
    // The write end now belongs to the writer's Pipe; the read end stays a plain descriptor that
    // the destructor closes.
    writer = std::make_shared<LineWriter>(Pipe(io, fds[1]));
    peer = std::make_unique<Peer>(writer, "codex");
  }
  ~Fixture() { ::close(read_fd); }
  // Runs the loop until `done` holds, at most 10 s of real time.
  bool pump_until(const std::function<bool()>& done) {
    // An earlier call may have run the context out of work, and it would then stay stopped.
    io.restart();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
    return done();
  }
  // What reached the pipe since the last call.
  std::string written() {
    read_pipe();
    return std::exchange(out_, {});
  }
  // Counts complete lines without taking them, so a test can wait for a number of lines and still
  // get their text from written() afterwards.
  size_t lines_written() {
    read_pipe();
    return static_cast<size_t>(std::count(out_.begin(), out_.end(), '\n'));
  }

 private:
  // Drains the pipe into out_. The read end does not block, so the loop ends when the pipe is
  // empty instead of waiting for more.
  void read_pipe() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_fd, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  }
  std::string out_;
};

TEST(RpcPeer, RequestsAreNumberedAndRepliesRouted) {
  Fixture f;
  std::optional<base::Result<json>> r1, r2;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { json params = {{"a", 1}};
    r1 = co_await f.peer->request("initialize", params, 5s); },
                 asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { r2 = co_await f.peer->request("turn/start", json::object(), 5s); },
                 asio::detached);
  // Both requests are out before either is answered, which lets the replies below come in the
  // opposite order.
  ASSERT_TRUE(f.pump_until([&] { return f.lines_written() == 2; }));
  EXPECT_EQ(f.written(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"a\":1}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"turn/start\",\"params\":{}}\n");
  // A message with a method is not a reply, even with an id that is pending; false leaves it to
  // the caller.
  EXPECT_FALSE(f.peer->route_reply({{"id", 1}, {"method", "x"}})) << "a request of the agent";
  EXPECT_FALSE(f.peer->route_reply({{"method", "note"}}));
  EXPECT_TRUE(f.peer->route_reply({{"id", "1"}, {"result", 0}})) << "consumed and dropped";
  EXPECT_TRUE(f.peer->route_reply({{"id", 99}, {"result", 0}}));
  // An error object without a message still fails the request, with "rpc error" as the text.
  EXPECT_TRUE(f.peer->route_reply({{"id", 2}, {"error", {{"code", -1}}}}));
  ASSERT_TRUE(f.pump_until([&] { return r2.has_value(); }));
  ASSERT_FALSE(*r2);
  EXPECT_EQ(r2->error().message(), "codex turn/start: rpc error");
  EXPECT_FALSE(r1) << "the text id did not answer request 1";
  // A reply with neither result nor error counts as success with a null result.
  EXPECT_TRUE(f.peer->route_reply({{"id", 1}}));
  ASSERT_TRUE(f.pump_until([&] { return r1.has_value(); }));
  ASSERT_TRUE(*r1);
  EXPECT_EQ(**r1, json(nullptr));
}

TEST(RpcPeer, TimeoutsExitsAndWriters) {
  Fixture f;
  std::optional<base::Result<json>> late, gone;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { late = co_await f.peer->request("slow", nullptr, 100ms); },
                 asio::detached);
  ASSERT_TRUE(f.pump_until([&] { return late.has_value(); }));
  // The limit is printed in whole seconds, so 100 ms reads as 0s.
  EXPECT_EQ(late->error().message(), "codex did not acknowledge slow within 0s");
  EXPECT_EQ(f.peer->pending(), 0u);
  EXPECT_TRUE(f.peer->route_reply({{"id", 1}, {"result", 1}})) << "a late reply is dropped";
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { gone = co_await f.peer->request("wait", nullptr, 5s); },
                 asio::detached);
  // The request must be registered before fail_all, or there would be nothing to fail and it would
  // run on to its own time-out.
  ASSERT_TRUE(f.pump_until([&] { return f.peer->pending() == 1; }));
  f.peer->fail_all();
  // The second call finds nothing pending and must do no harm.
  f.peer->fail_all();
  ASSERT_TRUE(f.pump_until([&] { return gone.has_value(); }));
  EXPECT_EQ(gone->error().message(), "codex wait: process exited");
  // Throws away the request lines written so far, so that the comparison below starts at the
  // notification.
  f.written();
  std::optional<base::Result<void>> a, b, c;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    json p1 = {{"s", "x"}}, p2 = {{"ok", true}};
    a = co_await f.peer->notify("session/cancel", p1);
    b = co_await f.peer->respond("abc", p2);
    c = co_await f.peer->respond_error(7, -32601, "nope");
  }, asio::detached);
  ASSERT_TRUE(f.pump_until([&] { return c.has_value(); }));
  ASSERT_TRUE(a && *a && b && *b && c && *c);
  // The id goes back in the type it came in, text or number. Keys appear in sorted order because
  // the JSON library keeps them so.
  EXPECT_EQ(f.written(),
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"s\":\"x\"}}\n"
            "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"nope\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n");
}

TEST(LineWriter, AStuckReaderCannotWedgeWrites) {
  asio::io_context io;
  int fds[2];
  // The read end stays open to the end, so the write fails by its time-out and not because the
  // reader has gone.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  LineWriter w(Pipe(io, fds[1]), base::Clock::system(), 200ms);
  std::optional<base::Result<void>> big, after;
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // About a million bytes against a pipe cut down to 4096: the write cannot finish and has to
    // run into the 200 ms limit.
    big = co_await w.write(std::string(1 << 20, 'x') + "\n");  // nobody reads
    after = co_await w.write("{}\n");
  }, asio::detached);
  while (!after && std::chrono::steady_clock::now() - t0 < 5s) io.run_for(20ms);
  ASSERT_TRUE(big && after);
  EXPECT_FALSE(*big);
  EXPECT_EQ(big->error().message(), "timed out after 0s");
  EXPECT_FALSE(*after) << "the pipe was closed by the time-out";
  // Leaves room for one time-out but shows that the second write did not hang either.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(fds[0]);
}

}  // namespace
}  // namespace runner::drivers::rpc
