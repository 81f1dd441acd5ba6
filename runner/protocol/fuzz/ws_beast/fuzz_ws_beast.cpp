// The daemon reads a client's WebSocket frames with its own reader; Beast's
// stream reads the same bytes here as a server would. Both see the same data
// messages, and where both reach an end they reach the same one: the peer's
// close, or a refusal. Beast may refuse a frame before all of it has come
// (a message too big, text that cannot become UTF-8), so a refusal on one side
// and bytes running out on the other only need the messages of one to begin
// those of the other. Where the two differ by design it is said below.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "base/utf8.h"
#include "runner/protocol/ws_frame.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ws = runner::protocol::ws;

constexpr std::size_t kMax = 1024;

enum class End { ran_out, closed, refused };

struct Seen {
  std::vector<std::pair<bool, std::string>> messages;  // (text, payload)
  End end = End::ran_out;
};

Seen ours(std::string_view bytes) {
  Seen s;
  ws::MessageReader r(ws::Limits{kMax, kMax}, ws::Peer::client);
  r.feed(bytes.data(), bytes.size());
  while (auto m = r.next()) {
    if (m->opcode == ws::Opcode::close) {
      s.end = End::closed;
      return s;
    }
    if (m->opcode == ws::Opcode::text || m->opcode == ws::Opcode::binary)
      s.messages.emplace_back(m->opcode == ws::Opcode::text, std::move(m->payload));
  }
  if (r.failed()) s.end = End::refused;
  return s;
}

Seen beasts(std::string_view bytes) {
  Seen s;
  boost::asio::io_context io;
  beast::test::stream local(io), remote(io);
  local.connect(remote);
  websocket::stream<beast::test::stream&> server(local);
  server.read_message_max(kMax);
  http::request<http::empty_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  beast::error_code ec;
  server.accept(req, ec);
  if (ec) std::abort();
  local.append(beast::string_view(bytes.data(), bytes.size()));
  local.close_remote();
  for (;;) {
    beast::flat_buffer b;
    server.read(b, ec);
    if (ec) {
      // Beast lets a close frame carry any code from 3000 up and 1012, 1013; ours
      // only what RFC 6455 names (1000-1003, 1007-1011, 3000-4999): there it refuses.
      std::uint16_t code = server.reason().code;
      if (ec == websocket::error::closed)
        s.end = code == websocket::close_code::none || ws::close_code_allowed(code) ? End::closed : End::refused;
      else if (ec != boost::asio::error::eof)
        s.end = End::refused;
      return s;
    }
    std::string payload = beast::buffers_to_string(b.data());
    // Beast does not finish its UTF-8 check when a text message's last fragment
    // is empty, and hands over a message that ends inside a character; such a
    // message is refused by the RFC, as ours refuses it.
    if (server.got_text() && !base::utf8::valid(payload)) {
      s.end = End::refused;
      return s;
    }
    s.messages.emplace_back(server.got_text(), std::move(payload));
  }
}

bool begins(const Seen& longer, const Seen& shorter) {
  if (shorter.messages.size() > longer.messages.size()) return false;
  for (std::size_t i = 0; i < shorter.messages.size(); ++i)
    if (shorter.messages[i] != longer.messages[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Seen a = ours(bytes), b = beasts(bytes);
  if (a.end == b.end) {
    if (a.messages != b.messages) std::abort();
    return 0;
  }
  // An end on one side and bytes running out on the other: only a refusal may come early.
  bool early = (a.end == End::refused && b.end == End::ran_out) || (b.end == End::refused && a.end == End::ran_out);
  if (!early) std::abort();
  if (!begins(a, b) && !begins(b, a)) std::abort();
  return 0;
}
