/*
 * Runs a scripted WebSocket speech server on loopback with blocking calls and one thread per
 * connection. The constructor binds a port and starts the acceptor thread, which records a session
 * and starts serve; that copies the script, does the TLS handshake if configured and passes the
 * stream to serve_on for the upgrade and the messages. Connection threads report through update,
 * which changes their session under the shared mutex and wakes wait_ended. The destructor must
 * stop the acceptor before it collects the connection threads.
 */
#include "testing/speech_fake/speech_fake.h"

#include <sys/socket.h>

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace corvane_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Shared by the owner and the threads through shared_ptr. Sessions are only appended, so an index
// stays valid while a reference may not survive growth.
struct SpeechFake::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;  // none: plain WebSocket
  mutable std::mutex m;
  mutable std::condition_variable cv;
  Script script;
  std::vector<Session> sessions;
  std::vector<int> fds;  // open connections, shut down when the fake goes
  std::vector<std::thread> threads;
  bool stopping = false;
};

namespace {

// f runs with the mutex held, so it must not call anything that locks it again.
void update(SpeechFake::State& s, size_t index, const std::function<void(SpeechFake::Session&)>& f) {
  std::lock_guard lk(s.m);
  f(s.sessions[index]);
  s.cv.notify_all();
}

template <class S>
void send_text(websocket::stream<S>& ws, const std::string& text) {
  ws.text(true);
  // This overload throws on failure, which takes serve_on out of its message loop when the client
  // is gone.
  ws.write(asio::buffer(text));
}

// S is a plain socket or a TLS stream. Each return path marks the session ended, so refused and
// failed connections count in wait_ended too.
template <class S>
void serve_on(std::shared_ptr<SpeechFake::State> s, S sock, size_t index, const SpeechFake::Script& script) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The upgrade request is read by hand so that its target can be recorded and the script can
  // refuse it; ws.accept later answers this same request.
  http::read(sock, buf, req, ec);
  if (ec) return update(*s, index, [](auto& x) { x.ended = true; });
  update(*s, index, [&](auto& x) { x.target = std::string(req.target()); });
  if (script.reject_status) {
    // 11 is Beast's notation for HTTP/1.1. prepare_payload derives the Content-Length, 7 for
    // "refused".
    http::response<http::string_body> res{static_cast<http::status>(script.reject_status), 11};
    res.body() = "refused";
    res.prepare_payload();
    http::write(sock, res, ec);
    beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_both, ec);
    return update(*s, index, [](auto& x) { x.ended = true; });
  }
  if (script.wrong_accept) {
    std::string raw =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
    asio::write(sock, asio::buffer(raw), ec);
    beast::flat_buffer sink;
    // Blocks until the client sends something or closes, so the connection stays open while it
    // judges the bad header.
    sock.read_some(asio::buffer(sink.prepare(64)), ec);
    return update(*s, index, [](auto& x) { x.ended = true; });
  }
  websocket::stream<S> ws(std::move(sock));
  // 4 << 20 is 4,194,304 bytes; a larger client message fails the read and ends the session.
  ws.read_message_max(4 << 20);
  ws.accept(req, ec);
  if (ec) return update(*s, index, [](auto& x) { x.ended = true; });
  try {
    if (script.send_ready) send_text(ws, R"({"type":"ready"})");
    if (script.second_ready) send_text(ws, R"({"type":"ready"})");
    if (!script.after_ready.empty()) send_text(ws, script.after_ready);
    // The next read then throws, and the session is marked ended below.
    if (script.close_after_ready) ws.close(websocket::close_code::normal);
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg);
      std::string body = beast::buffers_to_string(msg.data());
      if (ws.got_binary()) {
        // One entry per whole message: messages of 3200 and 1600 bytes give frames {3200, 1600}
        // and 4800 bytes of audio.
        update(*s, index, [&](auto& x) {
          x.frames.push_back(body.size());
          x.audio += body;
        });
        continue;
      }
      // Compared byte for byte: the same JSON with a space after the colon is recorded as text but
      // gets no answer.
      bool is_finish = body == R"({"type":"finish"})";
      update(*s, index, [&](auto& x) {
        x.texts.push_back(body);
        if (is_finish) ++x.finishes;
      });
      if (!is_finish || script.silent_after_finish) continue;
      // The order sets the precedence. final_text has a default, so error_code must come before
      // it, and a script gets the plain close only by resetting final_text.
      if (script.oversize) {
        // The text is 1,048,576 + 16 = 1,048,592 letters, just over 1 MiB, in otherwise valid
        // JSON.
        send_text(ws, std::string(R"({"type":"final","text":")") + std::string((1 << 20) + 16, 'a') + "\"}");
      } else if (script.not_json) {
        send_text(ws, "this is not json");
      } else if (script.error_without_code) {
        send_text(ws, R"({"type":"error"})");
      } else if (script.error_code) {
        send_text(ws, R"({"type":"error","code":")" + *script.error_code + "\"}");
      } else if (script.final_text) {
        std::string t;
        for (char c : *script.final_text) {
          // Keeps the hand-built JSON valid: say "hi" goes out as say \"hi\", and a newline as
          // backslash and n.
          if (c == '"' || c == '\\') t.push_back('\\');
          if (c == '\n') { t += "\\n"; continue; }
          t.push_back(c);
        }
        send_text(ws, R"({"type":"final","text":")" + t + "\"}");
      } else {
        ws.close(websocket::close_code::normal);
      }
    }
  } catch (const std::exception&) {
  }
  update(*s, index, [](auto& x) { x.ended = true; });
}

void serve(std::shared_ptr<SpeechFake::State> s, tcp::socket sock, size_t index) {
  SpeechFake::Script script;
  {
    std::lock_guard lk(s->m);
    // Copied once per connection, so a later set_script does not change a conversation under way.
    script = s->script;
  }
  if (!s->tls) return serve_on(s, std::move(sock), index, script);
  asio::ssl::stream<tcp::socket> tls(std::move(sock), *s->tls);
  beast::error_code ec;
  tls.handshake(asio::ssl::stream_base::server, ec);
  // The name is known once the client's hello was read, even when the client
  // then refuses the certificate.
  const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  update(*s, index, [&](auto& x) { x.server_name = name ? name : ""; });
  if (ec) return update(*s, index, [](auto& x) { x.ended = true; });
  serve_on(s, std::move(tls), index, script);
}

}  // namespace

// The delegated constructor has already started the acceptor. If loading the certificate or key
// throws, the destructor therefore still runs and joins that thread.
SpeechFake::SpeechFake(Tls tls) : SpeechFake() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(tls.cert.string());
  ctx->use_private_key_file(tls.key.string(), asio::ssl::context::pem);
  std::lock_guard lk(s_->m);
  s_->tls = std::move(ctx);
}

SpeechFake::SpeechFake() : s_(std::make_shared<State>()) {
  // Port 0 lets the system choose a free port, read back below once the socket is bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s_->acceptor.open(ep.protocol());
  s_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  s_->acceptor.bind(ep);
  s_->acceptor.listen();
  port_ = s_->acceptor.local_endpoint().port();
  // The thread holds its own reference to the state and never uses this.
  acceptor_ = std::thread([s = s_] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(s->io);
      s->acceptor.accept(sock, ec);
      std::lock_guard lk(s->m);
      // Checked before a session is added, so the destructor's wake-up connection is never
      // recorded.
      if (s->stopping) return;
      if (ec) continue;
      size_t index = s->sessions.size();
      s->sessions.emplace_back();
      s->fds.push_back(sock.native_handle());
      // Started with the mutex held: serve locks it first, so it waits until this registration is
      // complete.
      s->threads.emplace_back(serve, s, std::move(sock), index);
    }
  });
}

SpeechFake::~SpeechFake() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s_->m);
    s_->stopping = true;
    // shutdown wakes threads blocked on a socket but leaves the descriptor for its owner to close.
    // With the flag set under the same lock, no new connection can be registered after this loop.
    for (int fd : s_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wake the blocking accept with a connection of our own.
  {
    beast::error_code ec;
    tcp::socket poke(s_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  acceptor_.join();
  {
    std::lock_guard lk(s_->m);
    // The acceptor has been joined, so the list is final. The joins happen outside the lock
    // because each connection thread needs it for its last update.
    threads.swap(s_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string SpeechFake::url(const std::string& path) const {
  std::lock_guard lk(s_->m);
  if (s_->tls) return "wss://localhost:" + std::to_string(port_) + path;
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

void SpeechFake::set_script(Script script) {
  std::lock_guard lk(s_->m);
  s_->script = std::move(script);
}

std::vector<SpeechFake::Session> SpeechFake::sessions() const {
  std::lock_guard lk(s_->m);
  return s_->sessions;
}

// Counts all sessions ended since construction, not since the call: after one has ended, waiting
// for the next takes n = 2. With n = 0 it returns true at once.
bool SpeechFake::wait_ended(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(s_->m);
  return s_->cv.wait_for(lk, bound, [&] {
    size_t ended = 0;
    for (const auto& x : s_->sessions) ended += x.ended ? 1 : 0;
    return ended >= n;
  });
}

}  // namespace corvane_testing
