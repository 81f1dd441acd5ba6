#include "tavik/daemon/ws_frame.h"

#include <cstring>

namespace tavik::daemon::ws {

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

void MessageReader::feed(const char* data, std::size_t n) {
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
      error_ = "reserved bits set";
      return std::nullopt;
    }
    auto op = static_cast<Opcode>(p[0] & 0x0F);
    bool masked = p[1] & 0x80;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t hdr = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = (std::uint64_t(p[2]) << 8) | p[3];
      hdr = 4;
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hdr = 10;
    }
    if (!masked) {
      error_ = "client frame is not masked";
      return std::nullopt;
    }
    bool control = static_cast<std::uint8_t>(op) & 0x08;
    switch (op) {
      case Opcode::cont: case Opcode::text: case Opcode::binary:
      case Opcode::close: case Opcode::ping: case Opcode::pong: break;
      default:
        error_ = "unknown opcode";
        return std::nullopt;
    }
    if (control && (!fin || len > 125)) {
      error_ = "bad control frame";
      return std::nullopt;
    }
    if (len > limits_.max_frame) {
      error_ = "frame too big";
      return std::nullopt;
    }
    if (!control) {
      if (op == Opcode::cont && !in_message_) {
        error_ = "continuation without a message";
        return std::nullopt;
      }
      if (op != Opcode::cont && in_message_) {
        error_ = "new message inside a fragmented one";
        return std::nullopt;
      }
      if ((in_message_ ? message_.size() : 0) + len > limits_.max_message) {
        error_ = "message too big";
        return std::nullopt;
      }
    }
    if (avail < hdr + 4 + len) return std::nullopt;
    std::uint8_t key[4];
    std::memcpy(key, p + hdr, 4);
    const char* src = reinterpret_cast<const char*>(p + hdr + 4);
    auto unmask_into = [&](std::string& dst) {
      std::size_t base = dst.size();
      dst.append(src, static_cast<std::size_t>(len));
      char* d = dst.data() + base;
      for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<char>(d[i] ^ key[i & 3]);
    };
    pos_ += hdr + 4 + static_cast<std::size_t>(len);
    if (control) {
      Message m;
      m.opcode = op;
      unmask_into(m.payload);
      return m;
    }
    if (!in_message_) {
      in_message_ = true;
      message_op_ = op;
      message_.clear();
    }
    unmask_into(message_);
    if (fin) {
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

}  // namespace tavik::daemon::ws
