/*
 * Turns payloads into WebSocket frames and buffered bytes back into messages. On the way out,
 * `append_masked_frame` builds on `encode_header` and `apply_mask`. On the way in, `feed` appends
 * to a buffer and `next` parses from `pos_`, consuming a frame only once it has arrived whole.
 * Data fragments collect in `message_` until a final frame, while control frames are returned
 * straight away. The first fault is kept in `error_` and ends all further reading.
 */
#include "runner/protocol/ws_frame.h"

#include <cstring>

namespace runner::protocol::ws {

// The second byte holds a length up to 125 itself; 126 and 127 announce a 2-byte or 8-byte
// big-endian length. So 300 (0x012C) is written as 126, 1, 44. `out` needs room for `kMaxHeader`
// bytes.
std::size_t encode_header(std::uint8_t* out, Opcode op, std::uint64_t len) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (len < 126) {
    out[1] = static_cast<std::uint8_t>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(len >> (8 * (7 - i)));
  return 10;
}

void apply_mask(char* p, std::size_t n, const std::uint8_t key[4]) {
  // Eight bytes at a time: the key repeats every four, so a word of two keys
  // applies at any offset that is a multiple of four.
  std::uint32_t k4;
  std::memcpy(&k4, key, 4);
  // Both halves are the same key copy, so the result does not depend on the machine's byte order.
  const std::uint64_t k8 = (std::uint64_t{k4} << 32) | k4;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  // `i` is a multiple of eight here, so `i & 3` starts again at the key's first byte.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

void append_masked_frame(std::string& out, Opcode op, std::string_view payload, const std::uint8_t key[4]) {
  std::uint8_t hdr[kMaxHeader + 4];
  std::size_t hl = encode_header(hdr, op, payload.size());
  // The mask bit shares its byte with the length, which uses only the low seven bits and so
  // survives. The key must follow the header directly.
  hdr[1] |= 0x80;
  std::memcpy(hdr + hl, key, 4);
  std::size_t base = out.size();
  out.append(reinterpret_cast<const char*>(hdr), hl + 4);
  out.append(payload);
  // Masking runs on the copy in `out`, so the caller's payload stays untouched.
  apply_mask(out.data() + base + hl + 4, payload.size(), key);
}

bool close_code_allowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// `why` must not be empty: a non-empty `error_` is what marks the reader as failed and stops the
// loop in `next`.
std::optional<Message> MessageReader::fail(std::uint16_t code, std::string why) {
  close_code_ = code;
  error_ = std::move(why);
  return std::nullopt;
}

void MessageReader::feed(const char* data, std::size_t n) {
  // Consumed bytes are dropped only once they make up at least half the buffer, so each erase
  // moves no more bytes than it frees.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

std::optional<Message> MessageReader::next() {
  while (error_.empty()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data()) + pos_;
    std::size_t avail = buf_.size() - pos_;
    if (avail < 2) return std::nullopt;
    bool fin = p[0] & 0x80;
    if (p[0] & 0x70) {
      return fail(1002, "reserved bits set");
    }
    auto op = static_cast<Opcode>(p[0] & 0x0F);
    bool masked = p[1] & 0x80;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t hdr = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = (std::uint64_t(p[2]) << 8) | p[3];
      hdr = 4;
      if (len < 126) return fail(1002, "frame length not in its shortest form");
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hdr = 10;
      // The 64-bit form: at least 2^16, its top bit clear.
      if (len <= 0xFFFF || (len >> 63)) return fail(1002, "frame length not in its shortest form");
    }
    // Checked as soon as the header is readable, before any payload is awaited.
    if (masked != (from_ == Peer::client)) {
      return fail(1002, masked ? "server frame is masked" : "client frame is not masked");
    }
    bool control = static_cast<std::uint8_t>(op) & 0x08;
    switch (op) {
      case Opcode::cont: case Opcode::text: case Opcode::binary:
      case Opcode::close: case Opcode::ping: case Opcode::pong: break;
      default:
        return fail(1002, "unknown opcode");
    }
    if (control && (!fin || len > 125)) {
      return fail(1002, "bad control frame");
    }
    // Judged from the announced length, so an oversized frame is refused before its payload is
    // buffered.
    if (len > limits_.max_frame) {
      return fail(1009, "frame too big");
    }
    if (!control) {
      if (op == Opcode::cont && !in_message_) {
        return fail(1002, "continuation without a message");
      }
      if (op != Opcode::cont && in_message_) {
        return fail(1002, "new message inside a fragmented one");
      }
      // With the default limits four 16 MiB fragments fit exactly; a further fragment of one byte
      // fails.
      if ((in_message_ ? message_.size() : 0) + len > limits_.max_message) {
        return fail(1009, "message too big");
      }
    }
    const std::size_t key_len = masked ? 4 : 0;
    // `pos_` has not moved yet, so the next call parses this header again with more bytes behind
    // it.
    if (avail < hdr + key_len + len) return std::nullopt;
    std::uint8_t key[4] = {};
    if (masked) std::memcpy(key, p + hdr, 4);
    const char* src = reinterpret_cast<const char*>(p + hdr + key_len);
    auto unmask_into = [&](std::string& dst) {
      std::size_t base = dst.size();
      dst.append(src, static_cast<std::size_t>(len));
      if (masked) apply_mask(dst.data() + base, static_cast<std::size_t>(len), key);
    };
    // `src` stays valid because `buf_` itself is not changed in this function.
    pos_ += hdr + key_len + static_cast<std::size_t>(len);
    if (control) {
      Message m;
      m.opcode = op;
      unmask_into(m.payload);
      if (op == Opcode::close && !m.payload.empty()) {
        if (m.payload.size() < 2) return fail(1002, "close frame with a one-byte body");
        // The code is big-endian: bytes 0x03 0xE8 give 1000. An empty close body is accepted and
        // skips these checks.
        auto code = static_cast<std::uint16_t>((std::uint8_t(m.payload[0]) << 8) | std::uint8_t(m.payload[1]));
        if (!close_code_allowed(code)) return fail(1002, "close code " + std::to_string(code) + " may not be sent");
        Utf8Stream reason;
        if (!reason.feed(reinterpret_cast<const unsigned char*>(m.payload.data()) + 2, m.payload.size() - 2) ||
            !reason.complete())
          return fail(1007, "close reason is not UTF-8");
      }
      return m;
    }
    if (!in_message_) {
      in_message_ = true;
      message_op_ = op;
      message_.clear();
      text_utf8_.reset();
    }
    // Only the new bytes go to the UTF-8 check, which carries a character split between fragments;
    // it must be complete by the final one.
    std::size_t from = message_.size();
    unmask_into(message_);
    if (message_op_ == Opcode::text &&
        !text_utf8_.feed(reinterpret_cast<const unsigned char*>(message_.data()) + from, message_.size() - from))
      return fail(1007, "text message is not UTF-8");
    if (fin) {
      if (message_op_ == Opcode::text && !text_utf8_.complete())
        return fail(1007, "text message is not UTF-8");
      in_message_ = false;
      Message m;
      m.opcode = message_op_;
      m.payload = std::move(message_);
      message_.clear();
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace runner::protocol::ws
