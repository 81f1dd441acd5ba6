#pragma once
// WebSocket framing (RFC 6455) for the daemon's side of `/ws` and of its hub links.
//
// The server writes its own frames so that it can send every frame queued for a
// connection in one gathered write; it reads the client's (masked) frames with
// `MessageReader`. A hub link, the client, masks what it writes and reads the
// hub's unmasked frames with the same reader. No Asio here: both halves are
// plain byte work and unit-tested.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace runner::protocol::ws {

enum class Opcode : std::uint8_t { cont = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

inline constexpr std::size_t kMaxHeader = 10;

// Writes the header of one final, unmasked frame into `out`; returns its length (2, 4 or 10).
std::size_t encode_header(std::uint8_t* out, Opcode op, std::uint64_t payload_len);

// XORs `n` bytes with the 4-byte masking key (RFC 6455 5.3), the key's phase starting at 0.
void apply_mask(char* p, std::size_t n, const std::uint8_t key[4]);

// Appends one final frame as a client sends it: masked with `key`.
void append_masked_frame(std::string& out, Opcode op, std::string_view payload, const std::uint8_t key[4]);

// One complete message or control frame read from a client.
struct Message {
  Opcode opcode = Opcode::text;  // text, binary, close, ping or pong
  std::string payload;
};

struct Limits {
  std::size_t max_frame = 16u << 20;    // 16 MiB
  std::size_t max_message = 64u << 20;  // 64 MiB
};

// Checks UTF-8 a piece at a time (text messages split between fragments).
using Utf8Stream = base::utf8::Stream;

// Whether a peer may send `code` in a close frame (never 1005, 1006 or 1015,
// which only name local conditions).
bool close_code_allowed(std::uint16_t code);

// Whose frames a reader takes: a client's are masked, a server's are not; a
// frame of the other kind is a protocol error.
enum class Peer { client, server };

// Incremental reader of one peer's frames: feed bytes, take messages. Control frames may
// arrive between the fragments of a data message and come out on their own. Text
// messages and close reasons are checked to be UTF-8; a close frame's code to be
// one a peer may send.
// Not thread-safe; one per connection.
class MessageReader {
 public:
  explicit MessageReader(Limits limits = {}, Peer from = Peer::client) : limits_(limits), from_(from) {}

  // Appends received bytes.
  void feed(const char* data, std::size_t n);
  // Next complete message, if the buffered bytes hold one. After a protocol error
  // it returns nothing and `error()` names the fault.
  std::optional<Message> next();
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  // The close code that answers the fault: 1002 (protocol), 1007 (not UTF-8)
  // or 1009 (too big); 0 while nothing failed.
  std::uint16_t close_code() const { return close_code_; }

 private:
  Limits limits_;
  Peer from_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<Message> fail(std::uint16_t code, std::string why);

  std::string error_;
  std::uint16_t close_code_ = 0;
  Utf8Stream text_utf8_;  // the text message being assembled
  // Fragmented data message being assembled.
  bool in_message_ = false;
  Opcode message_op_ = Opcode::text;
  std::string message_;
};

}  // namespace runner::protocol::ws
