// live-forwarder: the floor of the live event path, one process on one thread.
//   live-forwarder PORT AGENT [ARGS...]
// Listens on 127.0.0.1:PORT, takes one WebSocket client and runs AGENT with
// pipes. For each message the client sends it writes one user line to the agent
// and forwards every line of the agent's standard output to the client as one
// text frame, unchanged, up to the agent's result line; then it waits for the
// client's next message, as the daemon waits for a session's next prompt. It
// reads the pipe with the daemon's own line reader, the client's frames with the
// daemon's frame reader, and writes frames the daemon's way (its own header, a
// non-blocking write of what fits, the rest asynchronously): all that is left
// out is what the daemon does with a line. Ends when the client closes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "runner/drivers/frame_reader.h"
#include "runner/protocol/ws_frame.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
namespace ws = runner::protocol::ws;

asio::awaitable<int> forward(tcp::acceptor& acceptor, std::vector<char*> agent_argv) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
  // Asio opens sockets without close-on-exec; the agent must not hold the client's connection.
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  sock.set_option(tcp::no_delay(true));
  {
    // Beast for the handshake only; the frames after it are ours, as in the daemon.
    beast::websocket::stream<tcp::socket&> hs(sock);
    co_await hs.async_accept(asio::use_awaitable);
  }
  sock.non_blocking(true);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) co_return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // As the daemon starts an agent: its three standard descriptors and nothing
  // else, whatever this process inherited.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, agent_argv[0], &fa, nullptr, agent_argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) co_return 1;
  const std::string user = R"({"type":"user","message":{"role":"user","content":"go"}})" "\n";

  runner::drivers::Pipe pipe(ex, out[0]);
  runner::drivers::FrameReader reader;
  ws::MessageReader asks;  // the client's messages, one a turn
  char in_buf[4096];
  std::string frame;
  int status = 1;
  for (;;) {
    // The client's next message asks for a turn; its close ends the run.
    bool asked = false;
    while (!asked) {
      if (auto m = asks.next()) {
        if (m->opcode == ws::Opcode::close) break;
        asked = m->opcode == ws::Opcode::text || m->opcode == ws::Opcode::binary;
        continue;
      }
      if (asks.failed()) break;
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(in_buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      asks.feed(in_buf, rn);
    }
    if (!asked) {
      status = 0;
      break;
    }
    if (::write(in[1], user.data(), user.size()) != static_cast<ssize_t>(user.size())) break;
    bool ended = false, failed = false;
    while (!ended && !failed) {
      auto line = reader.next();
      if (!line) {
        if (reader.ended()) failed = true;
        else {
          auto [rec, rn] = co_await runner::drivers::read_into(pipe, reader);
          failed = !reader.took(rec, rn);
        }
        continue;
      }
      frame.clear();
      std::uint8_t hdr[ws::kMaxHeader];
      std::size_t hl = ws::encode_header(hdr, ws::Opcode::text, line->size());
      frame.append(reinterpret_cast<const char*>(hdr), hl);
      frame.append(*line);
      ended = line->find(R"("type":"result")") != std::string_view::npos;
      boost::system::error_code ec;
      std::size_t sent = sock.write_some(asio::buffer(frame), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {}, sent = 0;
      if (ec) failed = true;
      else if (sent < frame.size()) {
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(frame.data() + sent, frame.size() - sent),
                                                    asio::as_tuple(asio::use_awaitable));
        failed = static_cast<bool>(wec);
      }
    }
    if (failed) break;
  }
  ::close(in[1]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: live-forwarder PORT AGENT [ARGS...]\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::atoi(argv[1]))});
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  std::vector<char*> agent_argv(argv + 2, argv + argc);
  agent_argv.push_back(nullptr);
  int status = 1;
  asio::co_spawn(io, forward(acceptor, agent_argv), [&](std::exception_ptr e, int rc) { status = e ? 1 : rc; });
  io.run();
  return status;
}
